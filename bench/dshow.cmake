# The DirectShow subset beside a plain FFmpeg loop: a 1080p H.264 + AAC file
# through splitter, decoders and null renderers, and seeks to a random
# picture (docs/dshow.md). The graph comes through the host's manifest,
# copied beside this program under its own name.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CALDRE_BENCH_DSHOW_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale
                  libswresample)
add_executable(dshow_bench ${CMAKE_CURRENT_LIST_DIR}/dshow_bench.cpp ${CMAKE_SOURCE_DIR}/tests/support/testsupport.cpp)
target_link_libraries(dshow_bench PRIVATE caldre_dshow_headers caldre_com benchmark::benchmark
                                          PkgConfig::CALDRE_BENCH_DSHOW_FFMPEG)
target_include_directories(dshow_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests/support")
set_target_properties(dshow_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CALDRE_OUTPUT_DIR}")
add_dependencies(dshow_bench caldre_manifest caldre_dshow)
add_custom_command(TARGET dshow_bench POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different "${CALDRE_OUTPUT_DIR}/CaldreVideoEngine.manifest"
          "$<TARGET_FILE:dshow_bench>.manifest")
