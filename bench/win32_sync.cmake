# The threading core of platform/win32 beside its anchors.
add_executable(win32_sync_bench ${CMAKE_CURRENT_LIST_DIR}/win32_sync_bench.cpp)
target_link_libraries(win32_sync_bench PRIVATE caldre_win32 benchmark::benchmark)
set_target_properties(win32_sync_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
