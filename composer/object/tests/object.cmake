# The composer object through its module (created by class identifier from a
# manifest beside the test program, with a recording preview registered as
# KPreview), and the last-scene path rules on their own.
if(CALDRE_BUILD_TESTS)
  caldre_add_module(ComposerTestPreview SOURCES ${CMAKE_CURRENT_LIST_DIR}/previewrecorder_module.cpp LIBS caldre_object)
  caldre_add_test(composer_object_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/composer_test.cpp
                  LIBS caldre_composer_object LABELS threading)
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/composer_object_test.manifest"
                        MODULES Korvane.Runtime.x64 Korvane.Composer.x64 ComposerTestPreview)
  add_custom_target(composer_object_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/composer_object_test.manifest")
  add_dependencies(composer_object_test composer_object_test_manifest)
  caldre_add_test(composer_lastscene_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lastscene_test.cpp
                  LIBS caldre_composer_object)
  caldre_add_test(composer_lights_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lights_test.cpp
                  LIBS caldre_composer_object)
endif()
# The background stream on a composer made in the test program, with
# stand-ins registered as KLive and KPlaylist.
if(CALDRE_BUILD_TESTS)
  caldre_add_test(composer_background_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/background_test.cpp
                  LIBS caldre_composer_object caldre_composer_sources)
  target_include_directories(composer_background_test PRIVATE "${CMAKE_SOURCE_DIR}/composer/sources/tests")
endif()
