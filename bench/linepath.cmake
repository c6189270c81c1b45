# The renderer's path from its output channel to ReceiverFramePut and the
# live input's path from a line's capture callback to a reader of its
# output, beside memcpy of the 1080p frame: lines of the program that do no
# work, registered under the test module's playout and capture classes; the
# renderer, the live input, the runtime and the transport tests' media
# object (the sender) through a manifest beside the program.
add_executable(linepath_bench ${CMAKE_CURRENT_LIST_DIR}/linepath_bench.cpp)
target_include_directories(linepath_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests/support"
                                                   "${CMAKE_SOURCE_DIR}/framework/transport/tests")
target_link_libraries(linepath_bench PRIVATE caldre_devices benchmark::benchmark)
set_target_properties(linepath_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
caldre_manifest_write("${CMAKE_BINARY_DIR}/bench/linepath_bench.manifest"
  MODULES Korvane.Runtime.x64 Korvane.Renderer.x64 Korvane.Live.x64 TransportTestMedia)
add_custom_target(linepath_bench_manifest DEPENDS "${CMAKE_BINARY_DIR}/bench/linepath_bench.manifest")
add_dependencies(linepath_bench linepath_bench_manifest)
