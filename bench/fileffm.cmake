# The FFmpeg file reader beside FFmpeg: whole files decoded and delivered
# (H.264 -> NV12, ProRes 422 HQ -> v210) beside `ffmpeg -threads N -f null`,
# and seeks to random pictures beside libavformat's seek and decode in this
# process. The reader comes through the host's manifest, copied beside this
# program under its own name.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CALDRE_BENCH_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
add_executable(fileffm_bench ${CMAKE_CURRENT_LIST_DIR}/fileffm_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/testsupport.cpp)
target_link_libraries(fileffm_bench PRIVATE caldre_typelib caldre_com benchmark::benchmark PkgConfig::CALDRE_BENCH_FFMPEG)
target_include_directories(fileffm_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests/support")
set_target_properties(fileffm_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CALDRE_OUTPUT_DIR}")
add_dependencies(fileffm_bench caldre_manifest Korvane.FileFFM.x64 Korvane.Runtime.x64)
add_custom_command(TARGET fileffm_bench POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different "${CALDRE_OUTPUT_DIR}/CaldreVideoEngine.manifest"
          "$<TARGET_FILE:fileffm_bench>.manifest")
