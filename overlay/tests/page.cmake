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
add_dependencies(overlay_page_test overlayhost)
# Each page starts web processes of its own: one such program at a time.
set_tests_properties(overlay_page_test PROPERTIES RESOURCE_LOCK webkit
  ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/platform/browser/tests/tsan.supp;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/platform/browser/tests/lsan.supp")
caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/overlay_page_test.manifest"
  MODULES Korvane.Runtime.x64 Korvane.Plugin.HTML.x64)
add_custom_target(overlay_page_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/overlay_page_test.manifest")
add_dependencies(overlay_page_test overlay_page_test_manifest)
