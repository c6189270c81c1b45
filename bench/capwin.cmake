# The window capture plug-in's pump beside its anchor (memcpy of one
# 1920 x 1080 frame): the process's CPU time per delivered frame while the
# window rests (idle turns) and while it changes every frame, against a
# private Xvfb; frames of the runtime module found through a manifest.
add_executable(capwin_bench ${CMAKE_CURRENT_LIST_DIR}/capwin_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/xvfbserver.cpp ${CMAKE_SOURCE_DIR}/tests/support/testsupport.cpp)
target_include_directories(capwin_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests/support")
target_link_libraries(capwin_bench PRIVATE caldre_capwin caldre_capture_testclient benchmark::benchmark)
set_target_properties(capwin_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
caldre_manifest_write("${CMAKE_BINARY_DIR}/bench/capwin_bench.manifest" MODULES Korvane.Runtime.x64)
add_custom_target(capwin_bench_manifest DEPENDS "${CMAKE_BINARY_DIR}/bench/capwin_bench.manifest")
add_dependencies(capwin_bench capwin_bench_manifest Korvane.Runtime.x64)
