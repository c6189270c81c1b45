# The process thread pool (QueueUserWorkItem) beside dedicated threads.
add_executable(win32_pool_bench ${CMAKE_CURRENT_LIST_DIR}/win32_pool_bench.cpp)
target_link_libraries(win32_pool_bench PRIVATE caldre_win32 benchmark::benchmark)
set_target_properties(win32_pool_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
