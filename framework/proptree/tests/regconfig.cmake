caldre_add_test(proptree_regconfig_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/regconfig_test.cpp
  LIBS caldre_proptree)
