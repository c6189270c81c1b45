# The transport beside its anchors: the packer's delivery pacing beside
# clock_nanosleep's lateness, the ring beside memcpy, the statistics update
# as a share of a frame period and its window statistics beside libgsl.
# Frames come from the runtime module, found through a manifest beside the
# program.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CALDRE_BENCH_GSL REQUIRED IMPORTED_TARGET gsl)
add_executable(transport_bench ${CMAKE_CURRENT_LIST_DIR}/transport_bench.cpp)
target_link_libraries(transport_bench PRIVATE caldre_transport PkgConfig::CALDRE_BENCH_GSL benchmark::benchmark)
set_target_properties(transport_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
add_dependencies(transport_bench Korvane.Runtime.x64)
file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/bench/transport_bench.manifest" CONTENT
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<assembly manifestVersion=\"1.0\">
  <assemblyIdentity name=\"transport_bench\" version=\"1.0.0.0\"/>
  <file name=\"$<TARGET_FILE:Korvane.Runtime.x64>\">
    <comClass clsid=\"{E9F3EB9A-5C55-4BA9-8ED1-2C127C96E527}\" description=\"KXFactory Class\" threadingModel=\"Free\"/>
  </file>
</assembly>
")
