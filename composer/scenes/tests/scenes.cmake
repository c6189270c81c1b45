# Scenes and elements: through the composer module as clients use them, and
# the timed changes at exact scene times on elements made directly.
if(CALDRE_BUILD_TESTS)
  caldre_add_test(composer_scenes_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/scenes_test.cpp LIBS caldre_composer_scenes)
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/composer_scenes_test.manifest"
                        MODULES Korvane.Runtime.x64 Korvane.Composer.x64)
  add_custom_target(composer_scenes_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/composer_scenes_test.manifest")
  add_dependencies(composer_scenes_test composer_scenes_test_manifest)
  caldre_add_test(composer_animation_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/animation_test.cpp
                  LIBS caldre_composer_scenes)
  caldre_add_test(composer_invoke_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/invoke_test.cpp LIBS caldre_composer_scenes)
  caldre_add_test(composer_elements_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/threads_test.cpp
                  LIBS caldre_composer_scenes LABELS threading)
endif()
