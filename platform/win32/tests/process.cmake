# Processes and command lines; the helper program of named.cmake is the
# child.
caldre_add_test(win32_process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
  LIBS caldre_win32
  LABELS threading)
target_include_directories(win32_process_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
add_dependencies(win32_process_test win32_named_helper)
