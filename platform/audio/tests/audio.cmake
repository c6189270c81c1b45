# Tests of the audio endpoints: over the scripted fake, and against a private
# PulseAudio daemon that each program starts itself (tests/support).
caldre_add_test(audio_fake_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_fake_test.cpp
  LIBS caldre_audio
  LABELS threading)

caldre_add_test(audio_pulse_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_pulse_test.cpp
  LIBS caldre_audio
  LABELS threading)
# libpulse's own once-guards race under the thread sanitizer's eyes only
# (tests/support/tsan_pulse.supp says why); both programs load libpulse.
set_tests_properties(audio_fake_test audio_pulse_test PROPERTIES
  ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan_pulse.supp")
# The private server's time stamps are judged against the samples' time line
# within 1 ms: beside a full parallel run (sanitizer builds most of all) the
# server and the reader miss their slots, so the program runs on its own.
set_tests_properties(audio_pulse_test PROPERTIES RUN_SERIAL TRUE)
