# Interfaces between threads, the pull member, external clients and the
# running-object table.
caldre_add_test(object_external_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/external_test.cpp ${CMAKE_CURRENT_LIST_DIR}/objtest.cpp
  LIBS caldre_object
  LABELS threading)
