caldre_add_test(typelib_objects_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/objects_types_test.cpp
  LIBS caldre_typelib)
