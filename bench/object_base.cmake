# The object base per frame and per event beside its anchors: the plug-in
# chain's frame run beside bare virtual calls, event delivery beside
# condition-variable hand-offs, counters and typed reads beside an atomic
# increment and a hash-map read.
add_executable(object_base_bench ${CMAKE_CURRENT_LIST_DIR}/object_base_bench.cpp
                                 ${CMAKE_SOURCE_DIR}/framework/object/tests/objtest.cpp)
target_include_directories(object_base_bench PRIVATE ${CMAKE_SOURCE_DIR}/framework/object/tests ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(object_base_bench PRIVATE caldre_object benchmark::benchmark)
set_target_properties(object_base_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
