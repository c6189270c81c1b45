# The runtime's locks, clock, bulk copy and pacing beside their anchors.
add_executable(runtime_core_bench ${CMAKE_CURRENT_LIST_DIR}/runtime_core_bench.cpp)
target_link_libraries(runtime_core_bench PRIVATE caldre_runtime benchmark::benchmark)
set_target_properties(runtime_core_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
