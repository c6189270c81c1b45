caldre_add_test(proptree_services_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/services_test.cpp
  LIBS caldre_proptree
  LABELS threading)
