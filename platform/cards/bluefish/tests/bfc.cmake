# The card library over small rigs.
caldre_add_test(bluefish_bfc_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bfc_test.cpp
  LIBS caldre_bluefish caldre_simcard
  LABELS threading)
