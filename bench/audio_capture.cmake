# System audio capture beside a bare libpulse record stream (latency of
# loopback capture, CPU per second of captured audio), against a private
# PulseAudio daemon started with the tests' helper.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CALDRE_BENCH_PULSE REQUIRED IMPORTED_TARGET libpulse libpulse-simple)
add_executable(audio_capture_bench ${CMAKE_CURRENT_LIST_DIR}/audio_capture_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/pulseserver.cpp ${CMAKE_SOURCE_DIR}/tests/support/testsupport.cpp)
target_include_directories(audio_capture_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests/support")
target_link_libraries(audio_capture_bench PRIVATE caldre_audiocapture PkgConfig::CALDRE_BENCH_PULSE benchmark::benchmark)
set_target_properties(audio_capture_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
