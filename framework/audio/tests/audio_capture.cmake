# System audio capture and the audio inserter: over the scripted endpoints,
# with synthetic packets, and against a private PulseAudio daemon that each
# program starts itself (tests/support).
caldre_add_test(audio_capture_fake_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_fake_test.cpp
  LIBS caldre_audiocapture
  LABELS threading)
caldre_add_test(audio_inserter_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/inserter_test.cpp
  LIBS caldre_audiocapture
  LABELS threading)
caldre_add_test(audio_extaudio_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/extaudio_test.cpp
  LIBS caldre_audiocapture
  LABELS threading)
# Tones are played with pa_simple (tests only).
find_package(PkgConfig REQUIRED)
pkg_check_modules(CALDRE_PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
caldre_add_test(audio_capture_pulse_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_pulse_test.cpp
  LIBS caldre_audiocapture PkgConfig::CALDRE_PULSE_SIMPLE
  LABELS threading)
