# The still-image reader with the runtime module's frames (a manifest beside
# the program), ffmpeg-made picture files and the colour-bar resources.
caldre_add_test(composer_image_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_test.cpp
  LIBS caldre_composer_sources
  LABELS threading)
if(CALDRE_BUILD_TESTS)
  caldre_add_still_resources(composer_image_test)
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/composer_image_test.manifest" MODULES Korvane.Runtime.x64)
  add_custom_target(composer_image_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/composer_image_test.manifest")
  add_dependencies(composer_image_test composer_image_test_manifest Korvane.Runtime.x64)
endif()
