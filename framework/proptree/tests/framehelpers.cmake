caldre_add_test(proptree_framehelpers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/framehelpers_test.cpp
  LIBS caldre_proptree)

# The same helpers over the runtime object of the runtime module, found
# through a manifest beside the test program.
caldre_add_test(proptree_framehelpers_runtime_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/framehelpers_runtime_test.cpp
  LIBS caldre_proptree caldre_com)
add_dependencies(proptree_framehelpers_runtime_test Korvane.Runtime.x64)
file(GENERATE OUTPUT "$<TARGET_FILE:proptree_framehelpers_runtime_test>.manifest" CONTENT
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<assembly manifestVersion=\"1.0\">
  <assemblyIdentity name=\"proptree_framehelpers_runtime_test\" version=\"1.0.0.0\"/>
  <file name=\"$<TARGET_FILE:Korvane.Runtime.x64>\">
    <comClass clsid=\"{E9F3EB9A-5C55-4BA9-8ED1-2C127C96E527}\" description=\"KXFactory Class\" threadingModel=\"Free\"/>
    <comClass clsid=\"{CDBD534A-F00D-4823-A140-E0E35D972F6C}\" description=\"KXConverter Class\" threadingModel=\"Free\"/>
  </file>
</assembly>
")
