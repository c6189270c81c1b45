caldre_add_test(proptree_mediaprops_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mediaprops_test.cpp
  LIBS caldre_proptree)
