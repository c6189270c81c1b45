# The simulated card core beside its anchors: generating and checking a
# 1080p UYVY frame beside memset and memcpy of its bytes, a free-running
# loopback frame beside a condition-variable round trip.
add_executable(simcard_bench ${CMAKE_CURRENT_LIST_DIR}/simcard_bench.cpp)
target_link_libraries(simcard_bench PRIVATE caldre_simcard benchmark::benchmark)
set_target_properties(simcard_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
