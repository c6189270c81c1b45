caldre_add_test(win32_handles_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/handles_test.cpp
  LIBS caldre_win32
  LABELS threading)
target_include_directories(win32_handles_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
