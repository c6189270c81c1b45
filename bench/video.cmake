# The video conversion kernels beside their anchors: memcpy, libyuv and
# libswscale doing the same work in the same run.
add_executable(video_bench ${CMAKE_CURRENT_LIST_DIR}/video_bench.cpp)
target_link_libraries(video_bench PRIVATE caldre_video benchmark::benchmark)
