# A module with resources of its own, in libs/ beside the test programs.
add_library(caldre_resmod MODULE ${CMAKE_CURRENT_LIST_DIR}/resmod.cpp)
set_target_properties(caldre_resmod PROPERTIES PREFIX "" OUTPUT_NAME "caldre_resmod"
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/libs"
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
caldre_add_resources(caldre_resmod RESOURCES
  201 XML ${CMAKE_CURRENT_LIST_DIR}/resources/module.xml
  Picture CUSTOM ${CMAKE_CURRENT_LIST_DIR}/resources/picture.bin
  300 CUSTOM ${CMAKE_CURRENT_LIST_DIR}/resources/empty.bin
  7 10 ${CMAKE_CURRENT_LIST_DIR}/resources/raw.bin)

caldre_add_test(win32_resource_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/resource_test.cpp
  LIBS caldre_win32
  LABELS threading)
target_compile_definitions(win32_resource_test PRIVATE
  CALDRE_RESOURCE_DIR="${CMAKE_CURRENT_LIST_DIR}/resources")
# The executable's own table, in two parts (a module may have several).
caldre_add_resources(win32_resource_test RESOURCES 201 XML ${CMAKE_CURRENT_LIST_DIR}/resources/exe.xml)
caldre_add_resources(win32_resource_test RESOURCES "#0202" xml ${CMAKE_CURRENT_LIST_DIR}/resources/raw.bin)
add_dependencies(win32_resource_test caldre_resmod)
