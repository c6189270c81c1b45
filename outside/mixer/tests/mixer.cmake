# The mixer through its module as the host makes it (activated through a
# manifest beside the test program, the composer module beside it), and the
# attribute-list renaming on its own.
caldre_add_test(mixer_module_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/kmixer_test.cpp
                LIBS caldre_mixer caldre_runtime caldre_com LABELS threading)
if(TARGET mixer_module_test)
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/mixer_module_test.manifest"
                        MODULES Korvane.Runtime.x64 Korvane.Composer.x64 Korvane.Mixer.x64)
  add_custom_target(mixer_module_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/mixer_module_test.manifest")
  add_dependencies(mixer_module_test mixer_module_test_manifest)
endif()
