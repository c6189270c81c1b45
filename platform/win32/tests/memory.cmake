caldre_add_test(win32_memory_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_test.cpp
  LIBS caldre_win32)
