# The sink input and its A/V packer beside their anchors: samples into
# frames (1080p UYVY, 20 ms of 8-channel 24-bit audio) beside memcpy of
# their bytes, and the packer's slot jitter at 40 and 20 ms from a producer
# jittering by 5 ms beside clock_nanosleep's lateness at the same period.
# Frames come from the runtime module, found through a manifest beside the
# program.
add_executable(sinkin_bench ${CMAKE_CURRENT_LIST_DIR}/sinkin_bench.cpp)
target_link_libraries(sinkin_bench PRIVATE caldre_transport_input benchmark::benchmark)
set_target_properties(sinkin_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
caldre_manifest_write("${CMAKE_BINARY_DIR}/bench/sinkin_bench.manifest" MODULES Korvane.Runtime.x64)
add_custom_target(sinkin_bench_manifest DEPENDS "${CMAKE_BINARY_DIR}/bench/sinkin_bench.manifest")
add_dependencies(sinkin_bench sinkin_bench_manifest)
