# The engine host's command server beside a minimal echo line server.
add_executable(host_bench ${CMAKE_CURRENT_LIST_DIR}/host_bench.cpp)
target_link_libraries(host_bench PRIVATE caldre_host_core benchmark::benchmark)
