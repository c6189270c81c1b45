# Text comparison of the COM layer (VarBstrCmp, CComBSTR).
caldre_add_test(com_compare_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/com_compare_test.cpp
  LIBS caldre_com)
