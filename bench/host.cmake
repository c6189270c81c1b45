# The engine host's command server beside a minimal echo line server.
add_executable(host_bench ${CMAKE_CURRENT_LIST_DIR}/host_bench.cpp)
target_link_libraries(host_bench PRIVATE caldre_host_core benchmark::benchmark)
# The tests' property stub (header only) serves the table benchmark's object.
target_include_directories(host_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests/support")
# The host tests' stand-in for the program (quiet_host.h).
target_include_directories(host_bench PRIVATE "${CMAKE_SOURCE_DIR}/host/tests")
# The framework's factory is made through the host's manifest, copied beside
# this program under its own name.
add_dependencies(host_bench caldre_manifest)
add_custom_command(TARGET host_bench POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different "${CALDRE_OUTPUT_DIR}/CaldreVideoEngine.manifest"
          "$<TARGET_FILE:host_bench>.manifest")
