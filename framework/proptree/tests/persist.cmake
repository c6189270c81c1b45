caldre_add_test(proptree_persist_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/persist_test.cpp
  LIBS caldre_proptree)
