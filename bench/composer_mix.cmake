# The composer's mix part beside its anchors: a file-like stream's picture
# hand-over to the mix cycle (slot and take across two threads) beside a
# condition-variable round trip. Frames come from the runtime module, found
# through a manifest beside the program.
# The 1080p mix cycle with 1 and 4 stream layers beside the GL foundation's
# steps, and the cycle's conversion and read-back beside libyuv.
find_library(CALDRE_COMPOSER_MIX_BENCH_LIBYUV yuv REQUIRED)
add_executable(composer_mix_bench ${CMAKE_CURRENT_LIST_DIR}/composer_mix_bench.cpp)
target_link_libraries(composer_mix_bench PRIVATE caldre_composer_mix benchmark::benchmark ${CALDRE_COMPOSER_MIX_BENCH_LIBYUV})
set_target_properties(composer_mix_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
caldre_manifest_write("${CMAKE_BINARY_DIR}/bench/composer_mix_bench.manifest" MODULES Korvane.Runtime.x64)
add_custom_target(composer_mix_bench_manifest DEPENDS "${CMAKE_BINARY_DIR}/bench/composer_mix_bench.manifest")
add_dependencies(composer_mix_bench composer_mix_bench_manifest Korvane.Runtime.x64)
