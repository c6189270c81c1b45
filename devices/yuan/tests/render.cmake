# The file player: its device linked in (a rig "file" source on a stepped
# clock) and the class through a manifest beside the program, over the
# media fixtures (the setup fixture "media"; the ffmpeg command decodes the
# references).
caldre_add_test(yn_render_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/render_test.cpp
  LIBS caldre_yn caldre_simcard
  LABELS threading)
caldre_media_test(yn_render_test)
caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/yn_render_test.manifest"
  MODULES Korvane.Runtime.x64 Korvane.Device.YN.x64)
add_custom_target(yn_render_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/yn_render_test.manifest")
add_dependencies(yn_render_test yn_render_test_manifest Korvane.Runtime.x64 Korvane.Device.YN.x64)
# FFmpeg's own worker threads synchronise in uninstrumented code
# (tests/support/tsan_ffmpeg.supp says why).
set_property(TEST yn_render_test APPEND PROPERTY ENVIRONMENT
  "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan_ffmpeg.supp")

caldre_card_roundtrip_test(yn_render_test)
