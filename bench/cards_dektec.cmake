# The DekTec plug-in beside its anchors: a 1080p50 capture's callback and a
# playout put with its row fill, each beside a memcpy of the frame (less the
# card's own share, measured in the same run), and the CPU of a running
# capture beside the card core alone and 50 memcpys a second. The plug-in's
# classes are linked in; frames come from the runtime module through a
# manifest beside the program.
add_executable(cards_dektec_bench ${CMAKE_CURRENT_LIST_DIR}/cards_dektec_bench.cpp)
target_link_libraries(cards_dektec_bench PRIVATE caldre_dt caldre_simcard benchmark::benchmark)
set_target_properties(cards_dektec_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
caldre_manifest_write("${CMAKE_BINARY_DIR}/bench/cards_dektec_bench.manifest" MODULES Korvane.Runtime.x64)
add_custom_target(cards_dektec_bench_manifest DEPENDS "${CMAKE_BINARY_DIR}/bench/cards_dektec_bench.manifest")
add_dependencies(cards_dektec_bench cards_dektec_bench_manifest)
