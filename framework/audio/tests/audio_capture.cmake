# System audio capture and the audio inserter: over the scripted endpoints,
# with synthetic packets, and against a private PulseAudio daemon that each
# program starts itself (tests/support).
caldre_add_test(audio_capture_fake_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_fake_test.cpp
  LIBS caldre_audiocapture
  LABELS threading)
caldre_add_test(audio_inserter_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/inserter_test.cpp ${CMAKE_SOURCE_DIR}/tests/support/alloccount.cpp
  LIBS caldre_audiocapture
  LABELS threading)
caldre_add_test(audio_extaudio_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/extaudio_test.cpp
  LIBS caldre_audiocapture
  LABELS threading)
caldre_add_test(audio_capture_pulse_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_pulse_test.cpp
  LIBS caldre_audiocapture
  LABELS threading)
# libpulse's own once-guards race under the thread sanitizer's eyes only
# (tests/support/tsan_pulse.supp says why); these programs load libpulse.
set_tests_properties(audio_capture_fake_test audio_inserter_test audio_extaudio_test audio_capture_pulse_test
  PROPERTIES ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan_pulse.supp")
