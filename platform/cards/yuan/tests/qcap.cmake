# The QCAP library over small rigs, and its file player over the media
# fixtures (the setup fixture "media").
caldre_add_test(yuan_qcap_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/qcap_test.cpp
  LIBS caldre_qcap caldre_simcard
  LABELS threading)
caldre_media_test(yuan_qcap_test)
# FFmpeg's own worker threads synchronise in uninstrumented code
# (tests/support/tsan_ffmpeg.supp says why).
set_property(TEST yuan_qcap_test APPEND PROPERTY ENVIRONMENT
  "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan_ffmpeg.supp")
