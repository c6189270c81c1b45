caldre_add_test(proptree_namemap_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/namemap_test.cpp
  LIBS caldre_proptree)
