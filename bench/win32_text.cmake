# Text conversion and formatting of the Win32 layer, each beside its anchor:
# UTF-8 -> UTF-16 against a plain byte-widening loop, the formatter against
# the C library's snprintf.
add_executable(win32_text_bench ${CMAKE_CURRENT_LIST_DIR}/win32_text_bench.cpp)
target_link_libraries(win32_text_bench PRIVATE caldre_win32 benchmark::benchmark)
set_target_properties(win32_text_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
