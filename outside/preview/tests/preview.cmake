# The preview made in the test program (its windows and sound reachable),
# with the runtime module (frames) and the transport tests' media object (a
# sender) activated through a manifest beside the program; windows under a
# private Xvfb, sound on the audio layer's scripted fake and on a private
# PulseAudio's null sink.
caldre_add_test(preview_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/preview_test.cpp
                LIBS caldre_preview caldre_capture_testclient caldre_runtime caldre_com LABELS threading)
if(TARGET preview_test)
  target_include_directories(preview_test PRIVATE "${CMAKE_SOURCE_DIR}/framework/transport/tests"
                                                  "${CMAKE_SOURCE_DIR}/platform/audio/tests")
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/preview_test.manifest"
                        MODULES Korvane.Runtime.x64 TransportTestMedia)
  add_custom_target(preview_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/preview_test.manifest")
  add_dependencies(preview_test preview_test_manifest)
  # The thread sanitizer's libpulse suppression (tests/support/tsan_pulse.supp
  # says why): the sound goes through the audio layer, which loads libpulse.
  set_tests_properties(preview_test PROPERTIES
    ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan_pulse.supp")
endif()
