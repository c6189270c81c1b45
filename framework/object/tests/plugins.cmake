# The plug-in chain, its frame run, the reader's queue and local frames.
caldre_add_test(object_plugins_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugins_test.cpp ${CMAKE_CURRENT_LIST_DIR}/objtest.cpp
  LIBS caldre_object
  LABELS threading)
