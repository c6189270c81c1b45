# The DELTACAST plug-in beside its anchors: a received slot to the frame at
# the callback and a frame put into a transmit slot, beyond bare clients of
# the card library, beside memcpy of the frame; the CPU of a running
# real-time capture beside the bare client's. Frames come from the runtime
# module, found through a manifest beside the program.
add_executable(deltacast_bench ${CMAKE_CURRENT_LIST_DIR}/deltacast_bench.cpp)
target_link_libraries(deltacast_bench PRIVATE caldre_dc caldre_simcard benchmark::benchmark)
set_target_properties(deltacast_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
caldre_manifest_write("${CMAKE_BINARY_DIR}/bench/deltacast_bench.manifest" MODULES Korvane.Runtime.x64)
add_custom_target(deltacast_bench_manifest DEPENDS "${CMAKE_BINARY_DIR}/bench/deltacast_bench.manifest")
add_dependencies(deltacast_bench deltacast_bench_manifest Korvane.Runtime.x64)
