# PROPVARIANT values of property stores.
caldre_add_test(com_propvariant_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/com_propvariant_test.cpp
  LIBS caldre_com)
