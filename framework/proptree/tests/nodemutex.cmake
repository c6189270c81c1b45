caldre_add_test(proptree_nodemutex_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nodemutex_test.cpp
  LIBS caldre_proptree
  LABELS threading)
