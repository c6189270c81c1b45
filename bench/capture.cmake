# Window capture over X11 beside its anchors (memcpy of one frame, a plain
# MIT-SHM read-back of the same window), against a private Xvfb started with
# the tests' helper.
add_executable(capture_bench ${CMAKE_CURRENT_LIST_DIR}/capture_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/xvfbserver.cpp ${CMAKE_SOURCE_DIR}/tests/support/testsupport.cpp)
target_include_directories(capture_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests/support")
target_link_libraries(capture_bench PRIVATE caldre_capture caldre_capture_testclient caldre_video benchmark::benchmark)
set_target_properties(capture_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
