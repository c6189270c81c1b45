# Message queues and named objects of platform/win32 beside their anchors.
add_executable(win32_msg_bench ${CMAKE_CURRENT_LIST_DIR}/win32_msg_bench.cpp)
target_link_libraries(win32_msg_bench PRIVATE caldre_win32 benchmark::benchmark)
set_target_properties(win32_msg_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
