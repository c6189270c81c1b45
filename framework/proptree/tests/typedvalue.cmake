caldre_add_test(proptree_typedvalue_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/typedvalue_test.cpp
  LIBS caldre_proptree)
