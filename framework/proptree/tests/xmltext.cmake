caldre_add_test(proptree_xmltext_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/xmltext_test.cpp
  LIBS caldre_proptree)
