# The renderer on llvmpipe beside memcpy and libyuv: upload and read-back,
# a textured quad, 4:2:2 upload with motion-adaptive fields and download.
find_library(CALDRE_RENDER_BENCH_LIBYUV yuv REQUIRED)
add_executable(render_bench ${CMAKE_CURRENT_LIST_DIR}/render_bench.cpp)
target_link_libraries(render_bench PRIVATE caldre_render benchmark::benchmark ${CALDRE_RENDER_BENCH_LIBYUV})
set_target_properties(render_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
