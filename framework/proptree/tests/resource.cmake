# Node trees from module resources: resources of the test program itself and
# of a module (libs/proptree_resmod.so) that has the library compiled in.
add_library(proptree_resmod MODULE ${CMAKE_CURRENT_LIST_DIR}/resmod.cpp)
set_target_properties(proptree_resmod PROPERTIES PREFIX "" OUTPUT_NAME "proptree_resmod"
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/libs"
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(proptree_resmod PRIVATE caldre_proptree)
caldre_add_resources(proptree_resmod RESOURCES
  201 XML ${CMAKE_CURRENT_LIST_DIR}/resources/module_schema.xml
  113 CUSTOM ${CMAKE_CURRENT_LIST_DIR}/resources/stub.bmp)

caldre_add_test(proptree_resource_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/resource_test.cpp
  LIBS caldre_proptree)
caldre_add_resources(proptree_resource_test RESOURCES
  201 XML ${CMAKE_CURRENT_LIST_DIR}/resources/schema.xml
  203 XML ${CMAKE_CURRENT_LIST_DIR}/resources/wide.xml
  300 XML ${CMAKE_CURRENT_LIST_DIR}/resources/empty.xml
  113 CUSTOM ${CMAKE_CURRENT_LIST_DIR}/resources/stub.bmp)
add_dependencies(proptree_resource_test proptree_resmod)
