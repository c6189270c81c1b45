caldre_add_test(runtime_paths_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/paths_test.cpp
  LIBS caldre_runtime)
