# The test module lands in libs/ beside the test programs, where a bare name
# is searched.
add_library(caldre_testmod MODULE ${CMAKE_CURRENT_LIST_DIR}/testmod.cpp)
set_target_properties(caldre_testmod PROPERTIES PREFIX "" OUTPUT_NAME "caldre_testmod"
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/libs"
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(caldre_testmod PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../include)

caldre_add_test(win32_module_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/module_test.cpp
  LIBS caldre_win32
  LABELS threading)
add_dependencies(win32_module_test caldre_testmod)
