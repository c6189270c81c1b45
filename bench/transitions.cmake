# The composer's CPU transition frame beside libyuv.
find_library(CALDRE_TRANSITIONS_BENCH_LIBYUV yuv REQUIRED)
add_executable(transitions_bench ${CMAKE_CURRENT_LIST_DIR}/transitions_bench.cpp)
target_link_libraries(transitions_bench PRIVATE caldre_composer_transitions benchmark::benchmark
                                                ${CALDRE_TRANSITIONS_BENCH_LIBYUV})
set_target_properties(transitions_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
