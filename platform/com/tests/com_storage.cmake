caldre_add_test(com_storage_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/com_storage_test.cpp
  LIBS caldre_com)
