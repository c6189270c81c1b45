# The handle table's look-ups beside the earlier locked table and a
# reader/writer-locked map.
add_executable(win32_handles_bench ${CMAKE_CURRENT_LIST_DIR}/win32_handles_bench.cpp)
target_link_libraries(win32_handles_bench PRIVATE caldre_win32 benchmark::benchmark)
target_include_directories(win32_handles_bench PRIVATE ${CMAKE_SOURCE_DIR}/platform/win32/src)
set_target_properties(win32_handles_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
