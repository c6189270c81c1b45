# Name-map lookup beside its anchor, std::unordered_map over the same names.
add_executable(runtime_names_bench ${CMAKE_CURRENT_LIST_DIR}/runtime_names_bench.cpp)
target_link_libraries(runtime_names_bench PRIVATE caldre_runtime benchmark::benchmark)
set_target_properties(runtime_names_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
