# The whole method order of the interfaces whose order callers bind.
caldre_add_test(typelib_slot_order_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/slot_order_test.cpp
  LIBS caldre_typelib)
