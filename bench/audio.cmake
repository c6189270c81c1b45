# The audio core beside libebur128, soxr, memcpy and a plain float loop.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CALDRE_BENCH_AUDIO REQUIRED IMPORTED_TARGET libebur128 soxr)
add_executable(audio_bench ${CMAKE_CURRENT_LIST_DIR}/audio_bench.cpp)
target_link_libraries(audio_bench PRIVATE caldre_audioproc PkgConfig::CALDRE_BENCH_AUDIO benchmark::benchmark)
set_target_properties(audio_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
