# The browser object: its texts by tables, and the object itself on the real
# page engine, made from the module through a manifest beside the test
# program (the module finds the web-process extension beside itself).
caldre_add_test(overlay_pagescript_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pagescript_test.cpp
  LIBS caldre_overlay)

caldre_add_test(overlay_page_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_test.cpp
  LIBS caldre_overlay
  LABELS threading)
add_dependencies(overlay_page_test Korvane.Runtime.x64 Korvane.Plugin.HTML.x64 overlayhost)
# Each page starts web processes of its own: one such program at a time.
set_tests_properties(overlay_page_test PROPERTIES RESOURCE_LOCK webkit
  ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/platform/browser/tests/tsan.supp")
file(GENERATE OUTPUT "$<TARGET_FILE:overlay_page_test>.manifest" CONTENT
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<assembly manifestVersion=\"1.0\">
  <assemblyIdentity name=\"overlay_page_test\" version=\"1.0.0.0\"/>
  <file name=\"$<TARGET_FILE:Korvane.Runtime.x64>\">
    <comClass clsid=\"{E9F3EB9A-5C55-4BA9-8ED1-2C127C96E527}\" description=\"KXFactory Class\" threadingModel=\"Free\"/>
    <comClass clsid=\"{CDBD534A-F00D-4823-A140-E0E35D972F6C}\" description=\"KXConverter Class\" threadingModel=\"Free\"/>
  </file>
  <file name=\"$<TARGET_FILE:Korvane.Plugin.HTML.x64>\">
    <comClass clsid=\"{3F6430C1-C628-4A6C-9816-6BFF75AF1F36}\" description=\"KXOverlayHTML Class\" threadingModel=\"Free\"/>
    <comClass clsid=\"{0F8CB909-EE90-4FF8-9E3F-5B0BDFAB8A4B}\" description=\"CoCEFObject Class\" threadingModel=\"Free\"/>
  </file>
</assembly>
")
