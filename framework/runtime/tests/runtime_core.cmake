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
