# The picture geometry and the active converter beside their anchors:
# libyuv's turns, mirror and per-field scaling, clock_nanosleep's lateness.
# Frames come from the runtime module, found through a manifest beside the
# program.
add_executable(convert_bench ${CMAKE_CURRENT_LIST_DIR}/convert_bench.cpp)
target_link_libraries(convert_bench PRIVATE caldre_transport benchmark::benchmark)
set_target_properties(convert_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
caldre_manifest_write("${CMAKE_BINARY_DIR}/bench/convert_bench.manifest" MODULES Korvane.Runtime.x64)
add_custom_target(convert_bench_manifest DEPENDS "${CMAKE_BINARY_DIR}/bench/convert_bench.manifest")
add_dependencies(convert_bench convert_bench_manifest)
