# The overlay object and its frame path, with the runtime module loaded
# through a manifest beside the test program and the fixture browser object
# registered under CoCEFObject's class identifier.
caldre_add_test(overlay_object_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_test.cpp ${CMAKE_CURRENT_LIST_DIR}/framepath_test.cpp
  LIBS caldre_overlay
  LABELS threading)
add_dependencies(overlay_object_test Korvane.Runtime.x64 Korvane.Plugin.HTML.x64)
file(GENERATE OUTPUT "$<TARGET_FILE:overlay_object_test>.manifest" CONTENT
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<assembly manifestVersion=\"1.0\">
  <assemblyIdentity name=\"overlay_object_test\" version=\"1.0.0.0\"/>
  <file name=\"$<TARGET_FILE:Korvane.Runtime.x64>\">
    <comClass clsid=\"{E9F3EB9A-5C55-4BA9-8ED1-2C127C96E527}\" description=\"KXFactory Class\" threadingModel=\"Free\"/>
    <comClass clsid=\"{CDBD534A-F00D-4823-A140-E0E35D972F6C}\" description=\"KXConverter Class\" threadingModel=\"Free\"/>
  </file>
  <file name=\"$<TARGET_FILE:Korvane.Plugin.HTML.x64>\">
    <comClass clsid=\"{3F6430C1-C628-4A6C-9816-6BFF75AF1F36}\" description=\"KXOverlayHTML Class\" threadingModel=\"Free\"/>
  </file>
</assembly>
")
