# Frames of the runtime module beside their anchors: malloc/free, memcpy and
# libyuv's blend plus conversion.
find_library(CALDRE_LIBYUV yuv REQUIRED)
add_executable(runtime_module_bench ${CMAKE_CURRENT_LIST_DIR}/runtime_module_bench.cpp)
target_link_libraries(runtime_module_bench PRIVATE caldre_kxframe benchmark::benchmark ${CALDRE_LIBYUV})
