# The preview's picture and window beside their anchors: libswscale's scaled
# conversion of the same 1080p UYVY frame to a 960 x 540 BGRA picture, and
# memcpy of that picture's bytes beside its showing (a private Xvfb started
# with the tests' helper; frames of the runtime module found through a
# manifest beside the program).
add_executable(preview_bench ${CMAKE_CURRENT_LIST_DIR}/preview_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/xvfbserver.cpp ${CMAKE_SOURCE_DIR}/tests/support/testsupport.cpp)
target_include_directories(preview_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests/support")
target_link_libraries(preview_bench PRIVATE caldre_preview caldre_capture_testclient benchmark::benchmark)
set_target_properties(preview_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
caldre_manifest_write("${CMAKE_BINARY_DIR}/bench/preview_bench.manifest" MODULES Korvane.Runtime.x64)
add_custom_target(preview_bench_manifest DEPENDS "${CMAKE_BINARY_DIR}/bench/preview_bench.manifest")
add_dependencies(preview_bench preview_bench_manifest)

# The preview's sound beside libpulse's simple API writing the same 10 ms
# blocks to the same null sink of a private PulseAudio daemon (the tests'
# helper); CPU time per block.
pkg_check_modules(LIBPULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
add_executable(preview_sound_bench ${CMAKE_CURRENT_LIST_DIR}/preview_sound_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/pulseserver.cpp ${CMAKE_SOURCE_DIR}/tests/support/testsupport.cpp)
target_include_directories(preview_sound_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests/support")
target_link_libraries(preview_sound_bench PRIVATE caldre_preview PkgConfig::LIBPULSE_SIMPLE benchmark::benchmark)
set_target_properties(preview_sound_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
