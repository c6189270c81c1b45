# The Tellwick plug-in beside its anchors: a buffer event to the frame at
# the callback and a frame put to the bytes in channel memory, beyond bare
# clients of the device library, beside memcpy of the frame; the CPU of a
# running real-time capture beside the bare client's. Frames come from the
# runtime module, found through a manifest beside the program.
add_executable(tellwick_bench ${CMAKE_CURRENT_LIST_DIR}/tellwick_bench.cpp)
target_link_libraries(tellwick_bench PRIVATE caldre_qz caldre_simcard benchmark::benchmark)
set_target_properties(tellwick_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
caldre_manifest_write("${CMAKE_BINARY_DIR}/bench/tellwick_bench.manifest" MODULES Korvane.Runtime.x64)
add_custom_target(tellwick_bench_manifest DEPENDS "${CMAKE_BINARY_DIR}/bench/tellwick_bench.manifest")
add_dependencies(tellwick_bench tellwick_bench_manifest Korvane.Runtime.x64)
