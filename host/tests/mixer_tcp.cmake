# The Mixer and CharGen commands over TCP against the real host program and
# its modules (the mixer over the composer, the character generator, the
# playlist), one host per group of commands, on clips the test makes with
# the ffmpeg command.
caldre_add_test(host_mixer_tcp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixer_tcp_test.cpp)
if(TARGET host_mixer_tcp_test)
  target_compile_definitions(host_mixer_tcp_test PRIVATE CALDRE_HOST_EXE="$<TARGET_FILE:CaldreVideoEngine>")
  add_dependencies(host_mixer_tcp_test CaldreVideoEngine)
  set_tests_properties(host_mixer_tcp_test PROPERTIES ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/platform/browser/tests/lsan.supp;TSAN_OPTIONS=suppressions=${CMAKE_BINARY_DIR}/tests/tsan_host_e2e.supp")
endif()
# Live layers: a copy of the program beside a manifest that adds the device
# framework's test module (its loopback lines as the live input's devices).
if(TARGET host_mixer_tcp_test)
  _host_e2e_program(host_mixer_tcp_test mixer_live CALDRE_HOST_LIVE_EXE
    MODULES Korvane.Runtime.x64 Korvane.FileFFM.x64 Korvane.Composer.x64 Korvane.File.x64 Korvane.Playlist.x64
            Korvane.Live.x64 Korvane.Mixer.x64 Korvane.Device.Test.x64 caldre_dshow)
endif()
