# The HTML overlay's blend of a premultiplied page beside libyuv doing the
# same work (ARGBBlend, and its conversion chains for UYVY and NV12) and
# memcpy of a v210 frame; the overlay's whole frame path beside the blend
# alone. The runtime module comes through the host's manifest, copied
# beside this program under its own name.
find_library(CALDRE_LIBYUV yuv REQUIRED)
add_executable(overlay_bench ${CMAKE_CURRENT_LIST_DIR}/overlay_bench.cpp)
target_link_libraries(overlay_bench PRIVATE caldre_overlay caldre_kxframe benchmark::benchmark ${CALDRE_LIBYUV})
target_include_directories(overlay_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests/support")
set_target_properties(overlay_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CALDRE_OUTPUT_DIR}")
add_dependencies(overlay_bench caldre_manifest)
add_custom_command(TARGET overlay_bench POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different "${CALDRE_OUTPUT_DIR}/CaldreVideoEngine.manifest"
          "$<TARGET_FILE:overlay_bench>.manifest")
