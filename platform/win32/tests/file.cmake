# File and shell-folder tests.
caldre_add_test(win32_file_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_test.cpp
  LIBS caldre_win32)
caldre_add_test(win32_shell_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_test.cpp
  LIBS caldre_win32)
