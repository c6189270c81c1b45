caldre_add_test(proptree_node_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/node_test.cpp
  LIBS caldre_proptree)
caldre_add_test(proptree_threading_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/threading_test.cpp
  LIBS caldre_proptree
  LABELS threading)
