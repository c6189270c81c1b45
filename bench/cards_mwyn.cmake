# The Magewell and Yuan plug-ins beside their anchors: notify to the frame
# at the callback (Magewell), the preview and pump copies (Yuan), the Yuan
# render object's put, and the CPU of running real-time captures beside a
# bare client's, all beside memcpy of the frame. Frames come from the
# runtime module, found through a manifest beside the program.
add_executable(cards_mwyn_bench ${CMAKE_CURRENT_LIST_DIR}/cards_mwyn_bench.cpp)
target_link_libraries(cards_mwyn_bench PRIVATE caldre_mw caldre_yn caldre_simcard benchmark::benchmark)
set_target_properties(cards_mwyn_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
caldre_manifest_write("${CMAKE_BINARY_DIR}/bench/cards_mwyn_bench.manifest" MODULES Korvane.Runtime.x64)
add_custom_target(cards_mwyn_bench_manifest DEPENDS "${CMAKE_BINARY_DIR}/bench/cards_mwyn_bench.manifest")
add_dependencies(cards_mwyn_bench cards_mwyn_bench_manifest Korvane.Runtime.x64)
