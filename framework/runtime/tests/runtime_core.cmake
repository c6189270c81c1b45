# Locks, reference-counted bases, locked holders and memory blocks.
caldre_add_test(runtime_synchro_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/synchro_test.cpp
  LIBS caldre_runtime
  LABELS threading)
caldre_add_test(runtime_objects_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/objects_test.cpp
  LIBS caldre_runtime
  LABELS threading)
caldre_add_test(runtime_blob_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/blob_test.cpp
  LIBS caldre_runtime)

# Clock, waits, averages and the time corrector.
caldre_add_test(runtime_clock_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clock_test.cpp
  LIBS caldre_runtime
  LABELS threading)
caldre_add_test(runtime_average_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/average_test.cpp
  LIBS caldre_runtime)

# The worker-thread base.
caldre_add_test(runtime_thread_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_test.cpp
  LIBS caldre_runtime
  LABELS threading)

# The named-object cache.
caldre_add_test(runtime_objcache_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/objcache_test.cpp
  LIBS caldre_runtime
  LABELS threading)

# The graph-thread family.
caldre_add_test(runtime_graphthread_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/graphthread_test.cpp
  LIBS caldre_runtime
  LABELS threading)

# Small pieces kept with the runtime.
caldre_add_test(runtime_pieces_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pieces_test.cpp
  LIBS caldre_runtime caldre_com)

# The byte ring.
caldre_add_test(runtime_ringbuffer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ringbuffer_test.cpp
  LIBS caldre_runtime)
