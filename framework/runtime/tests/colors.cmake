caldre_add_test(runtime_colors_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/colors_test.cpp
  LIBS caldre_runtime)
