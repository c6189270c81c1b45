# The file source object with the real decoder module: made as the composer
# makes it, its readers and the runtime module's frames found through a
# manifest beside the test program, fed the media fixtures.
caldre_add_test(composer_file_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_test.cpp
  LIBS caldre_composer_sources
  LABELS threading)
caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/composer_file_test.manifest"
  MODULES Korvane.Runtime.x64 Korvane.FileFFM.x64)
add_custom_target(composer_file_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/composer_file_test.manifest")
add_dependencies(composer_file_test composer_file_test_manifest Korvane.Runtime.x64 Korvane.FileFFM.x64)
caldre_media_test(composer_file_test)
# FFmpeg's own worker threads synchronise in uninstrumented code
# (tests/support/tsan_ffmpeg.supp says why).
set_property(TEST composer_file_test APPEND PROPERTY ENVIRONMENT
  "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan_ffmpeg.supp")
