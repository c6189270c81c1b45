# The still-image reader per 1080p ARGB frame (a reference to the one
# picture stamped and handed through the reader's packer to a receiver that
# answers at once) beside memcpy of the picture. Process CPU time: the
# reader's thread rests 2 ms between frames by design. The runtime module
# comes through a manifest beside the program.
add_executable(imagereader_bench ${CMAKE_CURRENT_LIST_DIR}/imagereader_bench.cpp)
target_link_libraries(imagereader_bench PRIVATE caldre_composer_sources benchmark::benchmark)
target_include_directories(imagereader_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests/support")
set_target_properties(imagereader_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
caldre_manifest_write("${CMAKE_BINARY_DIR}/bench/imagereader_bench.manifest" MODULES Korvane.Runtime.x64)
add_custom_target(imagereader_bench_manifest DEPENDS "${CMAKE_BINARY_DIR}/bench/imagereader_bench.manifest")
add_dependencies(imagereader_bench imagereader_bench_manifest Korvane.Runtime.x64)
