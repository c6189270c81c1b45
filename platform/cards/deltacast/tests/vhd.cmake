# The card library over small rigs.
caldre_add_test(deltacast_vhd_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vhd_test.cpp
  LIBS caldre_deltacast caldre_simcard
  LABELS threading)
