# Outline fonts: glyph lists of DejaVu Sans' printable ASCII beside FreeType
# rendering the same glyphs as 64-pixel bitmaps.
add_executable(fonts_bench ${CMAKE_CURRENT_LIST_DIR}/fonts_bench.cpp)
target_link_libraries(fonts_bench PRIVATE caldre_render benchmark::benchmark PkgConfig::CALDRE_GDI_FONTS)
# The font files found as the font tests find them (header-only).
target_include_directories(fonts_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests/support")
set_target_properties(fonts_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
