# The character generator's frame path (4 texts, 2 pictures, a ticker on a
# 1080p UYVY frame) beside libyuv doing the same blends of the same areas
# with their conversions. The runtime and character-generator modules come
# through the host's manifest, copied beside this program under its own name.
find_library(CALDRE_LIBYUV yuv REQUIRED)
add_executable(chargen_bench ${CMAKE_CURRENT_LIST_DIR}/chargen_bench.cpp)
target_link_libraries(chargen_bench PRIVATE caldre_runtime caldre_com benchmark::benchmark ${CALDRE_LIBYUV})
set_target_properties(chargen_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CALDRE_OUTPUT_DIR}")
add_dependencies(chargen_bench caldre_manifest)
add_custom_command(TARGET chargen_bench POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different "${CALDRE_OUTPUT_DIR}/CaldreVideoEngine.manifest"
          "$<TARGET_FILE:chargen_bench>.manifest")
