# The reader and the decoder as the file object and the sink input reach
# them: the module and the runtime module through a manifest beside the test
# program, fed the media fixtures (the setup fixture "media").
caldre_add_test(fileffm_reader_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reader_test.cpp
  LIBS caldre_typelib caldre_com
  LABELS threading)
caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/fileffm_reader_test.manifest"
  MODULES Korvane.Runtime.x64 Korvane.FileFFM.x64)
add_custom_target(fileffm_reader_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/fileffm_reader_test.manifest")
add_dependencies(fileffm_reader_test fileffm_reader_test_manifest Korvane.Runtime.x64 Korvane.FileFFM.x64)
caldre_media_test(fileffm_reader_test)
# FFmpeg's own worker threads synchronise in uninstrumented code
# (tests/support/tsan_ffmpeg.supp says why).
set_property(TEST fileffm_reader_test APPEND PROPERTY ENVIRONMENT
  "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan_ffmpeg.supp")
