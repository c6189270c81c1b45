caldre_add_test(proptree_objectmap_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/objectmap_test.cpp
  LIBS caldre_proptree
  LABELS threading)
