# The writer as the host drives it: the module and the runtime module
# through a manifest beside the test program, fed by a sending object of the
# transport, the files read back through platform/ffmpeg.
caldre_add_test(writer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/writer_test.cpp
  LIBS caldre_ffmpeg caldre_transport caldre_object caldre_proptree caldre_runtime caldre_com caldre_typelib
  LABELS threading)
target_include_directories(writer_test PRIVATE "${CMAKE_SOURCE_DIR}/framework/transport/tests")
caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/writer_test.manifest"
  MODULES Korvane.Runtime.x64 Korvane.Writer.x64)
add_custom_target(writer_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/writer_test.manifest")
add_dependencies(writer_test writer_test_manifest Korvane.Runtime.x64 Korvane.Writer.x64)
caldre_media_test(writer_test)
# FFmpeg's own worker threads synchronise in uninstrumented code
# (tests/support/tsan_ffmpeg.supp says why).
# x265 keeps blocks past its close (tests/support/lsan_ffmpeg.supp).
set_property(TEST writer_test APPEND PROPERTY ENVIRONMENT
  "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan_ffmpeg.supp"
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/lsan_ffmpeg.supp")
