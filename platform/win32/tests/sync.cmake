# Threading core: waits, events, mutexes, semaphores, timers, locks,
# threads, the thread pool and time.
foreach(prog IN ITEMS sync timer timerqueue thread)
  set(name win32_${prog}_test)
  if(prog STREQUAL "sync")
    set(sources sync_objects_test.cpp sync_locks_test.cpp)
  else()
    set(sources sync_${prog}_test.cpp)
  endif()
  list(TRANSFORM sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
  caldre_add_test(${name} SOURCES ${sources} LIBS caldre_win32 LABELS threading)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
endforeach()

caldre_add_test(win32_time_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_time_test.cpp
  LIBS caldre_win32
  LABELS threading)
