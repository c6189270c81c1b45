# The live input activated through a manifest beside the test program, with
# its preview object and the device framework's test module (four loopback lines: what output line
# n plays arrives on capture line n).
caldre_add_test(live_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_test.cpp
                LIBS caldre_object caldre_runtime caldre_com caldre_audio LABELS threading)
if(TARGET live_test)
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/live_test.manifest"
                        MODULES Korvane.Runtime.x64 Korvane.Live.x64 Korvane.Preview.x64 Korvane.Device.Test.x64)
  add_custom_target(live_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/live_test.manifest")
  add_dependencies(live_test live_test_manifest)
  # The external-audio list asks the audio server (tests/support/tsan_pulse.supp).
  set_tests_properties(live_test PROPERTIES
    ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan_pulse.supp")
endif()

# The live input on the window capture, with the test lines beside it, on a
# private Xvfb: the classes' order in the list and frames of the screen.
caldre_add_test(live_window_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_window_test.cpp
                LIBS caldre_object caldre_runtime caldre_com caldre_capture_testclient LABELS threading)
if(TARGET live_window_test)
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/live_window_test.manifest"
                        MODULES Korvane.Runtime.x64 Korvane.Live.x64 Korvane.Device.Windows.x64 Korvane.Device.Test.x64)
  add_custom_target(live_window_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/live_window_test.manifest")
  add_dependencies(live_window_test live_window_test_manifest)
  set_tests_properties(live_window_test PROPERTIES
    ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan_pulse.supp")
endif()

# The external audio against a private PulseAudio daemon (tests/support).
caldre_add_test(live_pulse_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_pulse_test.cpp
                LIBS caldre_object caldre_runtime caldre_com caldre_audio LABELS threading)
if(TARGET live_pulse_test)
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/live_pulse_test.manifest"
                        MODULES Korvane.Runtime.x64 Korvane.Live.x64 Korvane.Device.Test.x64)
  add_custom_target(live_pulse_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/live_pulse_test.manifest")
  add_dependencies(live_pulse_test live_pulse_test_manifest)
  set_tests_properties(live_pulse_test PROPERTIES
    ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan_pulse.supp")
endif()
