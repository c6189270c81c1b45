# The audio tracks' frame run and the compressor beside plain loops; frames
# come from the runtime module, found through a manifest beside the program.
add_executable(tracks_bench ${CMAKE_CURRENT_LIST_DIR}/tracks_bench.cpp)
target_link_libraries(tracks_bench PRIVATE caldre_audioproc caldre_com benchmark::benchmark)
set_target_properties(tracks_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
caldre_manifest_write("${CMAKE_BINARY_DIR}/bench/tracks_bench.manifest" MODULES Korvane.Runtime.x64)
add_custom_target(tracks_bench_manifest DEPENDS "${CMAKE_BINARY_DIR}/bench/tracks_bench.manifest")
add_dependencies(tracks_bench tracks_bench_manifest)
