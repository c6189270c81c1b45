# The file source object's frame path per 1080p frame (decode left out:
# frames made beforehand are handed in as its reader would) beside memcpy
# of the same NV12 picture. The runtime module comes through a manifest
# beside the program.
add_executable(filesource_bench ${CMAKE_CURRENT_LIST_DIR}/filesource_bench.cpp)
target_link_libraries(filesource_bench PRIVATE caldre_composer_sources benchmark::benchmark)
target_include_directories(filesource_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests/support")
set_target_properties(filesource_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
caldre_manifest_write("${CMAKE_BINARY_DIR}/bench/filesource_bench.manifest" MODULES Korvane.Runtime.x64)
add_custom_target(filesource_bench_manifest DEPENDS "${CMAKE_BINARY_DIR}/bench/filesource_bench.manifest")
add_dependencies(filesource_bench filesource_bench_manifest Korvane.Runtime.x64)
