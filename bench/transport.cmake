# The transport beside its anchors: the sender's throughput beside Boost's
# lock-free queue (streaming and hand-off), its fan-out beside a condition-
# variable round trip, the packer's delivery pacing beside
# clock_nanosleep's lateness, the ring beside memcpy, the statistics update
# as a share of a frame period and its window statistics beside libgsl.
# Frames come from the runtime module, found through a manifest beside the
# program.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CALDRE_BENCH_GSL REQUIRED IMPORTED_TARGET gsl)
add_executable(transport_bench ${CMAKE_CURRENT_LIST_DIR}/transport_bench.cpp)
target_link_libraries(transport_bench PRIVATE caldre_transport PkgConfig::CALDRE_BENCH_GSL benchmark::benchmark)
set_target_properties(transport_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
caldre_manifest_write("${CMAKE_BINARY_DIR}/bench/transport_bench.manifest" MODULES Korvane.Runtime.x64)
add_custom_target(transport_bench_manifest DEPENDS "${CMAKE_BINARY_DIR}/bench/transport_bench.manifest")
add_dependencies(transport_bench transport_bench_manifest)
