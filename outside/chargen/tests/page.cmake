# A page item of the character generator on the real page engine: the
# character generator, the runtime and the HTML overlay modules through a
# manifest beside the test program (the overlay finds its web-process
# extension beside itself).
caldre_add_test(chargen_page_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_test.cpp
                LIBS caldre_chargen caldre_object caldre_runtime caldre_com)
if(TARGET chargen_page_test)
  add_dependencies(chargen_page_test overlayhost Korvane.Plugin.HTML.x64)
  # Each page starts web processes of its own: one such program at a time.
  set_tests_properties(chargen_page_test PROPERTIES RESOURCE_LOCK webkit
    ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/platform/browser/tests/tsan.supp;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/platform/browser/tests/lsan.supp")
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/chargen_page_test.manifest"
                        MODULES Korvane.Runtime.x64 Korvane.Plugin.CG.x64 Korvane.Plugin.HTML.x64)
  add_custom_target(chargen_page_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/chargen_page_test.manifest")
  add_dependencies(chargen_page_test chargen_page_test_manifest)
endif()
