caldre_add_test(proptree_timecode_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/timecode_test.cpp
  LIBS caldre_proptree)
