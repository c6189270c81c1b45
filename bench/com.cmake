# The COM layer's hot paths beside their anchors: AddRef/Release and
# QueryInterface/Release against a plain atomic increment, BSTR allocation
# against malloc/free of the same bytes, and the fan-out of one event to four
# dispatch sinks against four direct virtual calls.
add_executable(com_bench ${CMAKE_CURRENT_LIST_DIR}/com_bench.cpp)
target_link_libraries(com_bench PRIVATE caldre_com benchmark::benchmark)
set_target_properties(com_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
