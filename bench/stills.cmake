# Still pictures beside their anchors: libpng's simplified read, libjpeg to
# BGRA, libavcodec's targa decoder, and the decode time of a picture beside
# the draw thread's calls while it loads.
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(CALDRE_STILLS_BENCH_AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)
add_executable(stills_bench ${CMAKE_CURRENT_LIST_DIR}/stills_bench.cpp ${CMAKE_SOURCE_DIR}/tests/support/testsupport.cpp)
target_include_directories(stills_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests/support")
target_link_libraries(stills_bench PRIVATE caldre_render caldre_video PNG::PNG JPEG::JPEG
  PkgConfig::CALDRE_STILLS_BENCH_AVCODEC benchmark::benchmark)
set_target_properties(stills_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
