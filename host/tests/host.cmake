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
  # The program shows a page: WebKit's own locks and leftovers are not ours
  # (docs/browser.md, Sanitizers).
  set_tests_properties(host_e2e_test PROPERTIES RESOURCE_LOCK webkit ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/platform/browser/tests/lsan.supp;TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/platform/browser/tests/tsan.supp")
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
# The Mixer and CharGen commands in process against recording stand-ins of
# the mixer and the character generator (mixer_fixtures.h).
caldre_add_test(host_mixer_chargen_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixer_chargen_test.cpp
  LIBS caldre_host_core
  LABELS threading)
