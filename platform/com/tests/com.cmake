# Tests of the COM layer. The test server module is built here only.
caldre_add_test(com_core_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/com_core_test.cpp
  LIBS caldre_com
  LABELS threading)

caldre_add_test(com_atl_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/com_atl_test.cpp
  LIBS caldre_com
  LABELS threading)
