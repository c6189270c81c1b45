# The module loaded through a manifest beside the test program.
if(NOT TARGET caldre_com)
  return()
endif()
caldre_add_test(kxruntime_module_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/module_test.cpp ${CMAKE_SOURCE_DIR}/tests/support/alloccount.cpp
  LIBS caldre_runtime caldre_com)
add_dependencies(kxruntime_module_test Korvane.Runtime.x64)
file(GENERATE OUTPUT "$<TARGET_FILE:kxruntime_module_test>.manifest" CONTENT
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<assembly manifestVersion=\"1.0\">
  <assemblyIdentity name=\"kxruntime_module_test\" version=\"1.0.0.0\"/>
  <file name=\"$<TARGET_FILE:Korvane.Runtime.x64>\">
    <comClass clsid=\"{E9F3EB9A-5C55-4BA9-8ED1-2C127C96E527}\" description=\"KXFactory Class\" threadingModel=\"Free\"/>
    <comClass clsid=\"{CDBD534A-F00D-4823-A140-E0E35D972F6C}\" description=\"KXConverter Class\" threadingModel=\"Free\"/>
  </file>
</assembly>
")

# The converter's transitions through the module.
caldre_add_test(kxruntime_transition_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transition_test.cpp
  LIBS caldre_runtime caldre_com)
caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/kxruntime_transition_test.manifest" MODULES Korvane.Runtime.x64)
add_custom_target(kxruntime_transition_test_manifest
  DEPENDS "${CMAKE_BINARY_DIR}/tests/kxruntime_transition_test.manifest")
add_dependencies(kxruntime_transition_test kxruntime_transition_test_manifest Korvane.Runtime.x64)
