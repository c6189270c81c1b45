# Graphs over the media fixtures, with the library's classes created through
# a manifest beside the program.
caldre_add_test(dshow_graph_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/graph_test.cpp
  LIBS caldre_dshow caldre_com
  LABELS threading)
if(CALDRE_BUILD_TESTS)
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/dshow_graph_test.manifest" MODULES caldre_dshow)
  add_custom_target(dshow_graph_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/dshow_graph_test.manifest")
  add_dependencies(dshow_graph_test dshow_graph_test_manifest)
endif()
caldre_media_test(dshow_graph_test)
# FFmpeg's own frame threads (tests/support/tsan_ffmpeg.supp says why).
if(CALDRE_BUILD_TESTS)
  set_property(TEST dshow_graph_test APPEND PROPERTY ENVIRONMENT
    "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan_ffmpeg.supp")
endif()
