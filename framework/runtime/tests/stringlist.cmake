caldre_add_test(runtime_stringlist_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stringlist_test.cpp
  LIBS caldre_runtime)
