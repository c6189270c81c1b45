# The software Direct3D 11 device beside libswscale, libyuv and memcpy.
find_library(CALDRE_D3D11_BENCH_LIBYUV yuv REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(CALDRE_D3D11_BENCH_SWSCALE REQUIRED IMPORTED_TARGET libswscale libavutil)
add_executable(d3d11_bench ${CMAKE_CURRENT_LIST_DIR}/d3d11_bench.cpp)
target_link_libraries(d3d11_bench PRIVATE caldre_render_dx benchmark::benchmark ${CALDRE_D3D11_BENCH_LIBYUV}
                                          PkgConfig::CALDRE_D3D11_BENCH_SWSCALE)
set_target_properties(d3d11_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
