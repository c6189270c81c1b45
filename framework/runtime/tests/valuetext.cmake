caldre_add_test(runtime_valuetext_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/valuetext_test.cpp
  LIBS caldre_runtime)
