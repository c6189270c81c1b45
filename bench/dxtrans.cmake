# The wipes beside memcpy and libyuv.
find_library(CALDRE_DXTRANS_BENCH_LIBYUV yuv REQUIRED)
add_executable(dxtrans_bench ${CMAKE_CURRENT_LIST_DIR}/dxtrans_bench.cpp)
target_link_libraries(dxtrans_bench PRIVATE caldre_dxtrans caldre_video benchmark::benchmark ${CALDRE_DXTRANS_BENCH_LIBYUV})
set_target_properties(dxtrans_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
