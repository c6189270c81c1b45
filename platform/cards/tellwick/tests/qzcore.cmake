# The device library over small rigs.
caldre_add_test(tellwick_qzcore_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/qzcore_test.cpp
  LIBS caldre_tellwick caldre_simcard
  LABELS threading)
