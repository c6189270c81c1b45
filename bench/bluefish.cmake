# The Bluefish444 plug-in beside its anchors: the newest captured buffer to
# the frame at the callback and a put to its picture transfer, beyond bare
# clients of the card library, beside memcpy of the frame; the key and fill
# conversions beside memcpy; the CPU of a running real-time capture beside
# the bare client's. Frames come from the runtime module, found through a
# manifest beside the program.
add_executable(bluefish_bench ${CMAKE_CURRENT_LIST_DIR}/bluefish_bench.cpp)
target_link_libraries(bluefish_bench PRIVATE caldre_bf caldre_simcard benchmark::benchmark)
set_target_properties(bluefish_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
caldre_manifest_write("${CMAKE_BINARY_DIR}/bench/bluefish_bench.manifest" MODULES Korvane.Runtime.x64)
add_custom_target(bluefish_bench_manifest DEPENDS "${CMAKE_BINARY_DIR}/bench/bluefish_bench.manifest")
add_dependencies(bluefish_bench bluefish_bench_manifest Korvane.Runtime.x64)
