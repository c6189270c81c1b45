# Wire packings, barcode band, timecodes, audio cadence, ancillary data,
# captions and LTC: the essence a card makes and checks.
caldre_add_test(simcard_essence_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/essence_test.cpp
  LIBS caldre_simcard caldre_typelib)
