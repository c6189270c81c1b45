# The composer's text drawing: a justified paragraph built and fitted beside
# HarfBuzz shaping its words; a 1080p roll frame beside the same triangles
# drawn from one vertex buffer.
add_executable(composer_draw_bench ${CMAKE_CURRENT_LIST_DIR}/composer_draw_bench.cpp)
target_link_libraries(composer_draw_bench PRIVATE caldre_composer_draw benchmark::benchmark
                                                  PkgConfig::CALDRE_GDI_FONTS)
target_include_directories(composer_draw_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests/support"
                                                       "${CMAKE_SOURCE_DIR}/composer/draw/tests")
set_target_properties(composer_draw_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
