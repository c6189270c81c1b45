# The writer beside the ffmpeg command encoding the same raw 1080p25 UYVY
# pictures: libx264 "veryfast" into mp4 and prores_ks HQ into mov, the
# encoders' threads automatic on both sides. The writer comes through the
# host's manifest, copied beside this program under its own name.
add_executable(writer_bench ${CMAKE_CURRENT_LIST_DIR}/writer_bench.cpp ${CMAKE_SOURCE_DIR}/tests/support/testsupport.cpp)
target_link_libraries(writer_bench PRIVATE caldre_transport caldre_object caldre_proptree caldre_runtime caldre_com
                                           caldre_typelib benchmark::benchmark GTest::gtest)
# The sending object of the transport tests feeds the writer.
target_include_directories(writer_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests/support"
                                                "${CMAKE_SOURCE_DIR}/framework/transport/tests")
set_target_properties(writer_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CALDRE_OUTPUT_DIR}")
add_dependencies(writer_bench caldre_manifest Korvane.Writer.x64 Korvane.Runtime.x64)
add_custom_command(TARGET writer_bench POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different "${CALDRE_OUTPUT_DIR}/CaldreVideoEngine.manifest"
          "$<TARGET_FILE:writer_bench>.manifest")
