caldre_add_test(proptree_valueparse_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/valueparse_test.cpp
  LIBS caldre_proptree)
