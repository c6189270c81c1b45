# The device framework beside its anchors: the playout put beside the
# condition-variable round trip, the capture callback to 1, 4 and 16 readers
# beside as many condition-variable wake-ups, a 1080p frame from the callback
# to the take beside memcpy. Frames come from the runtime module, found
# through a manifest beside the program.
add_executable(devices_bench ${CMAKE_CURRENT_LIST_DIR}/devices_bench.cpp)
target_link_libraries(devices_bench PRIVATE caldre_devices benchmark::benchmark)
set_target_properties(devices_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
caldre_manifest_write("${CMAKE_BINARY_DIR}/bench/devices_bench.manifest" MODULES Korvane.Runtime.x64)
add_custom_target(devices_bench_manifest DEPENDS "${CMAKE_BINARY_DIR}/bench/devices_bench.manifest")
add_dependencies(devices_bench devices_bench_manifest)
