# Registry reads: RegQueryValueExW of a DWORD beside a hash-map lookup.
add_executable(win32_registry_bench ${CMAKE_CURRENT_LIST_DIR}/win32_registry_bench.cpp)
target_link_libraries(win32_registry_bench PRIVATE caldre_win32 benchmark::benchmark)
