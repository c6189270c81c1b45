# The names of identifiers for diagnostic texts.
caldre_add_test(dshow_guidnames_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/guidnames_test.cpp
  LIBS caldre_dshow caldre_com)
