# The page engine beside its anchors: the paint copy beside memcpy of the same
# bytes, paint-to-pull latency beside one frame period, a static page's CPU
# use beside 1 % of one core.
add_executable(browser_bench ${CMAKE_CURRENT_LIST_DIR}/browser_bench.cpp)
target_link_libraries(browser_bench PRIVATE caldre_browser benchmark::benchmark)
add_dependencies(browser_bench overlayhost)
target_compile_definitions(browser_bench PRIVATE CALDRE_OVERLAYHOST_DIR="$<TARGET_FILE_DIR:overlayhost>")
