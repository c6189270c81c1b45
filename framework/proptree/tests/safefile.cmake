# Files named by properties and documents: the rule and its writes; plain
# text lines as XML.
caldre_add_test(proptree_safefile_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/safefile_test.cpp
  LIBS caldre_proptree)
