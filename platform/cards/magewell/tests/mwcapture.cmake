# The capture library over small rigs.
caldre_add_test(magewell_mwcapture_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mwcapture_test.cpp
  LIBS caldre_magewell caldre_simcard
  LABELS threading)
