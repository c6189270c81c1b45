# Our headers beside the C library's headers in either include order, and the
# declarations of property bags and class information.
caldre_add_test(com_headers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/com_headers_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/com_headers_first.cpp
          ${CMAKE_CURRENT_LIST_DIR}/com_headers_last.cpp
  LIBS caldre_com caldre_typelib)
