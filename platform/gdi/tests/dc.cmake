caldre_add_test(gdi_dc_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dc_test.cpp
  LIBS caldre_gdi)
