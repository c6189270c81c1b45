# The character generator through its module (activated through a manifest
# beside the test program, with the runtime module for frames and drawing).
caldre_add_test(chargen_module_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/chargen_test.cpp
                LIBS caldre_chargen caldre_object caldre_runtime caldre_com LABELS threading)
if(TARGET chargen_module_test)
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/chargen_module_test.manifest"
                        MODULES Korvane.Runtime.x64 Korvane.Plugin.CG.x64)
  add_custom_target(chargen_module_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/chargen_module_test.manifest")
  add_dependencies(chargen_module_test chargen_module_test_manifest)
endif()
