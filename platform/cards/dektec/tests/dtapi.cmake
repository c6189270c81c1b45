# The card library over small rigs.
caldre_add_test(dektec_dtapi_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dtapi_test.cpp
  LIBS caldre_dektec caldre_simcard
  LABELS threading)
