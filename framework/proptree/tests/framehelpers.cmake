caldre_add_test(proptree_framehelpers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/framehelpers_test.cpp
  LIBS caldre_proptree)
