# The playlist, the file class and the composer module's source factory,
# made by class identifier from a manifest beside the test program (with
# the runtime and decoder modules), fed the media fixtures.
caldre_add_test(playlist_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/playlist_test.cpp
  LIBS caldre_com caldre_runtime caldre_object
  LABELS threading)
caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/playlist_test.manifest"
  MODULES Korvane.Runtime.x64 Korvane.FileFFM.x64 Korvane.Composer.x64 Korvane.Playlist.x64 Korvane.File.x64)
add_custom_target(playlist_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/playlist_test.manifest")
add_dependencies(playlist_test playlist_test_manifest Korvane.Runtime.x64 Korvane.FileFFM.x64 Korvane.Composer.x64
                 Korvane.Playlist.x64 Korvane.File.x64)
caldre_media_test(playlist_test)
set_property(TEST playlist_test APPEND PROPERTY ENVIRONMENT
  "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan_ffmpeg.supp")

# Scheduled entries: the class linked in with its clock replaced, the
# entries' classes from a manifest.
caldre_add_test(playlist_schedule_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/schedule_test.cpp
  LIBS caldre_playlist
  LABELS threading)
caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/playlist_schedule_test.manifest"
  MODULES Korvane.Runtime.x64 Korvane.FileFFM.x64 Korvane.Composer.x64 Korvane.Playlist.x64)
add_custom_target(playlist_schedule_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/playlist_schedule_test.manifest")
add_dependencies(playlist_schedule_test playlist_schedule_test_manifest Korvane.Runtime.x64 Korvane.FileFFM.x64
                 Korvane.Composer.x64 Korvane.Playlist.x64)
caldre_media_test(playlist_schedule_test)
set_property(TEST playlist_schedule_test APPEND PROPERTY ENVIRONMENT
  "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan_ffmpeg.supp")

# Live inputs as entries: the playlist with the live input and the device
# framework's test module (its loopback lines) from a manifest.
caldre_add_test(playlist_live_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_entry_test.cpp
  LIBS caldre_com caldre_runtime caldre_object
  LABELS threading)
if(TARGET playlist_live_test)
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/playlist_live_test.manifest"
    MODULES Korvane.Runtime.x64 Korvane.Composer.x64 Korvane.Playlist.x64 Korvane.Live.x64 Korvane.Device.Test.x64)
  add_custom_target(playlist_live_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/playlist_live_test.manifest")
  add_dependencies(playlist_live_test playlist_live_test_manifest Korvane.Runtime.x64 Korvane.Composer.x64
                   Korvane.Playlist.x64 Korvane.Live.x64 Korvane.Device.Test.x64)
  set_tests_properties(playlist_live_test PROPERTIES
    ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan_pulse.supp")
endif()

# The switch between entries fed by hand: the class linked in, its entries'
# factory from a manifest.
caldre_add_test(playlist_switch_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/switch_test.cpp
  LIBS caldre_playlist
  LABELS threading)
caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/playlist_switch_test.manifest"
  MODULES Korvane.Runtime.x64 Korvane.Composer.x64 Korvane.Playlist.x64)
add_custom_target(playlist_switch_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/playlist_switch_test.manifest")
add_dependencies(playlist_switch_test playlist_switch_test_manifest Korvane.Runtime.x64 Korvane.Composer.x64
                 Korvane.Playlist.x64)

# The list in its hosts, every class from its module through a manifest:
# a composer stream (llvmpipe) and the HTML overlay's host.
caldre_add_test(playlist_hosts_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hosts_test.cpp
  LIBS caldre_com caldre_runtime caldre_object)
caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/playlist_hosts_test.manifest"
  MODULES Korvane.Runtime.x64 Korvane.FileFFM.x64 Korvane.Composer.x64 Korvane.Playlist.x64 Korvane.Plugin.HTML.x64)
add_custom_target(playlist_hosts_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/playlist_hosts_test.manifest")
add_dependencies(playlist_hosts_test playlist_hosts_test_manifest Korvane.Runtime.x64 Korvane.FileFFM.x64
                 Korvane.Composer.x64 Korvane.Playlist.x64 Korvane.Plugin.HTML.x64)
caldre_media_test(playlist_hosts_test)
set_property(TEST playlist_hosts_test APPEND PROPERTY ENVIRONMENT "LP_NUM_THREADS=2")

# A run's start against a client's stop and the list's close: stand-in
# sources whose start waits on the test, the classes from a manifest.
caldre_add_test(playlist_order_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/order_test.cpp
  LIBS caldre_com caldre_runtime caldre_object
  LABELS threading)
caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/playlist_order_test.manifest"
  MODULES Korvane.Runtime.x64 Korvane.Composer.x64 Korvane.Playlist.x64)
add_custom_target(playlist_order_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/playlist_order_test.manifest")
add_dependencies(playlist_order_test playlist_order_test_manifest Korvane.Runtime.x64 Korvane.Composer.x64
                 Korvane.Playlist.x64)
