# The registry key owner of the class library (CRegKey).
caldre_add_test(com_regkey_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/com_regkey_test.cpp
  LIBS caldre_com)
