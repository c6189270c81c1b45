# Tests of the engine host: the parser and helpers as units, the command
# server in-process, and the real program end to end.
caldre_add_test(host_unit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_test.cpp ${CMAKE_CURRENT_LIST_DIR}/core_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/family_helpers_test.cpp
  LIBS caldre_host_core)
caldre_add_test(host_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp
  LIBS caldre_host_core
  LABELS threading)
caldre_add_test(host_objects_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/objects_test.cpp
  LIBS caldre_host_core
  LABELS threading)
caldre_add_test(host_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_test.cpp
  LABELS threading)
if(TARGET host_e2e_test)
  target_compile_definitions(host_e2e_test PRIVATE CALDRE_HOST_EXE="$<TARGET_FILE:CaldreVideoEngine>")
  add_dependencies(host_e2e_test CaldreVideoEngine)
  # The program shows a page and decodes files: WebKit's own locks and
  # leftovers and FFmpeg's own threads are not ours (docs/browser.md,
  # Sanitizers; tests/support/tsan_ffmpeg.supp). The sanitizer takes one
  # suppressions file: both are joined into one at configure time.
  file(READ "${CMAKE_SOURCE_DIR}/platform/browser/tests/tsan.supp" _e2e_tsan_browser)
  file(READ "${CMAKE_SOURCE_DIR}/tests/support/tsan_ffmpeg.supp" _e2e_tsan_ffmpeg)
  # The program's previews sound through libpulse (its once-guard mutex).
  file(READ "${CMAKE_SOURCE_DIR}/tests/support/tsan_pulse.supp" _e2e_tsan_pulse)
  file(WRITE "${CMAKE_BINARY_DIR}/tests/tsan_host_e2e.supp" "${_e2e_tsan_browser}\n${_e2e_tsan_ffmpeg}\n${_e2e_tsan_pulse}")
  # The leak checker in the program likewise: WebKit's leftovers, the
  # encoders' blocks and fontconfig's caches (tests/support/*.supp).
  file(READ "${CMAKE_SOURCE_DIR}/platform/browser/tests/lsan.supp" _e2e_lsan_browser)
  file(READ "${CMAKE_SOURCE_DIR}/tests/support/lsan_ffmpeg.supp" _e2e_lsan_ffmpeg)
  file(READ "${CMAKE_SOURCE_DIR}/tests/support/lsan_fontconfig.supp" _e2e_lsan_fontconfig)
  file(WRITE "${CMAKE_BINARY_DIR}/tests/lsan_host_e2e.supp"
    "${_e2e_lsan_browser}\n${_e2e_lsan_ffmpeg}\n${_e2e_lsan_fontconfig}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${CMAKE_SOURCE_DIR}/platform/browser/tests/tsan.supp" "${CMAKE_SOURCE_DIR}/tests/support/tsan_ffmpeg.supp"
    "${CMAKE_SOURCE_DIR}/platform/browser/tests/lsan.supp" "${CMAKE_SOURCE_DIR}/tests/support/lsan_ffmpeg.supp"
    "${CMAKE_SOURCE_DIR}/tests/support/lsan_fontconfig.supp" "${CMAKE_SOURCE_DIR}/tests/support/tsan_pulse.supp")
  set_tests_properties(host_e2e_test PROPERTIES RESOURCE_LOCK webkit ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${CMAKE_BINARY_DIR}/tests/lsan_host_e2e.supp;TSAN_OPTIONS=suppressions=${CMAKE_BINARY_DIR}/tests/tsan_host_e2e.supp")
  # Playlists play the generated media fixtures.
  caldre_media_test(host_e2e_test)
endif()
caldre_add_test(host_ui_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui_test.cpp
  LIBS caldre_host_ui)
# The OverlayHTML commands against the real overlay module, listed (with the
# runtime module) in a manifest beside the test program.
caldre_add_test(host_overlay_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_test.cpp
  LIBS caldre_host_core
  LABELS threading)
if(TARGET host_overlay_test)
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/host_overlay_test.manifest"
    MODULES Korvane.Runtime.x64 Korvane.Plugin.HTML.x64)
  add_custom_target(host_overlay_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/host_overlay_test.manifest")
  add_dependencies(host_overlay_test host_overlay_test_manifest)
endif()
# The Playlist commands in process against stand-ins of the playlist and its
# file source (playlist_fixtures.h).
caldre_add_test(host_playlist_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/playlist_test.cpp
  LIBS caldre_host_core
  LABELS threading)
# The Preview and Renderer commands in process against recording stand-ins
# (device_fixtures.h, media_fixture.h).
caldre_add_test(host_preview_renderer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/preview_renderer_test.cpp
  LIBS caldre_host_core
  LABELS threading)
# The Writer and Live commands in process against recording stand-ins.
caldre_add_test(host_writer_live_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/writer_live_test.cpp
  LIBS caldre_host_core
  LABELS threading)
# _host_e2e_program(<test> <folder> <definition> MODULES <modules...>): a
# copy of the program in <folder> beside a manifest of those modules, made
# before <test> is built, its path handed to the test as <definition>; the
# test is fed the media fixtures and counts as a card round trip.
function(_host_e2e_program test folder definition)
  cmake_parse_arguments(P "" "" "MODULES" ${ARGN})
  set(dir "${CMAKE_BINARY_DIR}/tests/${folder}")
  add_custom_command(OUTPUT "${dir}/CaldreVideoEngine"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:CaldreVideoEngine>" "${dir}/CaldreVideoEngine"
    DEPENDS CaldreVideoEngine
    COMMENT "Copying the host program for ${test}"
    VERBATIM)
  caldre_manifest_write("${dir}/CaldreVideoEngine.manifest" MODULES ${P_MODULES})
  add_custom_target(${test}_program DEPENDS "${dir}/CaldreVideoEngine" "${dir}/CaldreVideoEngine.manifest")
  add_dependencies(${test} ${test}_program)
  target_compile_definitions(${test} PRIVATE ${definition}="${dir}/CaldreVideoEngine")
  caldre_media_test(${test})
  caldre_card_roundtrip_test(${test})
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
    "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan_ffmpeg.supp"
    "LSAN_OPTIONS=suppressions=${CMAKE_BINARY_DIR}/tests/lsan_host_e2e.supp")
endfunction()
# The real program end to end over the device framework's test module: a
# copy of the program beside a manifest of its own that lists the host's
# modules with the test module (four loopback lines over the simulated card
# core), fed the media fixtures.
# Not among the thread sanitizer's tests: a real-time rig drives the whole
# program there (renderer, line, live input, writer), which that build slows
# past the line's pace; its threads are checked in the modules' own threading
# tests (docs/host.md).
caldre_add_test(host_e2e_devices_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_devices_test.cpp
  LIBS caldre_host_core)
if(TARGET host_e2e_devices_test)
  _host_e2e_program(host_e2e_devices_test e2e_devices CALDRE_HOST_DEVICES_EXE
    MODULES Korvane.Runtime.x64 Korvane.FileFFM.x64 Korvane.Composer.x64 Korvane.File.x64 Korvane.Playlist.x64
            Korvane.Live.x64 Korvane.Writer.x64 Korvane.Preview.x64 Korvane.Renderer.x64 Korvane.Device.Test.x64
            caldre_dshow)
endif()
# The Mixer and CharGen commands in process against recording stand-ins of
# the mixer and the character generator (mixer_fixtures.h).
caldre_add_test(host_mixer_chargen_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixer_chargen_test.cpp
  LIBS caldre_host_core
  LABELS threading)
# Every Writer, Live, Renderer and Preview command over TCP against a copy of
# the real program beside a manifest of its own (the host's modules, the
# device test module and the window capture plug-in), one host per group;
# the window capture group starts a private Xvfb and hands its display to
# the program. Labelled as the device run above (real-time lines).
caldre_add_test(host_e2e_families_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_families_test.cpp
  LIBS caldre_host_core caldre_capture_testclient)
if(TARGET host_e2e_families_test)
  _host_e2e_program(host_e2e_families_test e2e_families CALDRE_HOST_FAMILIES_EXE
    MODULES Korvane.Runtime.x64 Korvane.FileFFM.x64 Korvane.Composer.x64 Korvane.File.x64 Korvane.Playlist.x64
            Korvane.Live.x64 Korvane.Writer.x64 Korvane.Preview.x64 Korvane.Renderer.x64 Korvane.Device.Test.x64
            Korvane.Device.Windows.x64 Korvane.Mixer.x64 caldre_dshow)
endif()
# Every Playlist command against the real program and its modules over TCP
# (one host per group of commands), fed the media fixtures.
caldre_add_test(host_e2e_playlist_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_playlist_test.cpp
  LIBS caldre_host_core
  LABELS threading)
if(TARGET host_e2e_playlist_test)
  target_compile_definitions(host_e2e_playlist_test PRIVATE CALDRE_HOST_EXE="$<TARGET_FILE:CaldreVideoEngine>")
  add_dependencies(host_e2e_playlist_test CaldreVideoEngine)
  set_tests_properties(host_e2e_playlist_test PROPERTIES ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${CMAKE_BINARY_DIR}/tests/lsan_host_e2e.supp;TSAN_OPTIONS=suppressions=${CMAKE_BINARY_DIR}/tests/tsan_host_e2e.supp")
  caldre_media_test(host_e2e_playlist_test)
endif()
