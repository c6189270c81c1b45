# The playlist's output interval across entry switches (1080p25 H.264)
# beside the 40 ms period kept by a clock_nanosleep grid. The classes come
# through a manifest beside the program; the media from CALDRE_MEDIA_DIR.
# The frame path beside memcpy of the frame: the class linked in.
add_executable(playlist_bench ${CMAKE_CURRENT_LIST_DIR}/playlist_bench.cpp)
target_link_libraries(playlist_bench PRIVATE caldre_playlist caldre_runtime caldre_com benchmark::benchmark)
target_include_directories(playlist_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests/support")
set_target_properties(playlist_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
caldre_manifest_write("${CMAKE_BINARY_DIR}/bench/playlist_bench.manifest"
  MODULES Korvane.Runtime.x64 Korvane.FileFFM.x64 Korvane.Composer.x64 Korvane.Playlist.x64)
add_custom_target(playlist_bench_manifest DEPENDS "${CMAKE_BINARY_DIR}/bench/playlist_bench.manifest")
add_dependencies(playlist_bench playlist_bench_manifest Korvane.Runtime.x64 Korvane.FileFFM.x64 Korvane.Composer.x64
                 Korvane.Playlist.x64)
