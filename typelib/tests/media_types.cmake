caldre_add_test(typelib_media_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_types_test.cpp
  LIBS caldre_typelib)
