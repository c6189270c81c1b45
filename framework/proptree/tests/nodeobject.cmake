caldre_add_test(proptree_nodeobject_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nodeobject_test.cpp
  LIBS caldre_proptree)
