# Audio tracks, effects, the tone detector and the level overlays. The
# programs that work on frames take them from the runtime module, found
# through a manifest written beside each program.
function(audio_runtime_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LABELS" ${ARGN})
  caldre_add_test(${name} SOURCES ${A_SOURCES} LIBS caldre_audioproc caldre_com LABELS ${A_LABELS})
  if(NOT TARGET ${name})
    return()
  endif()
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/${name}.manifest" MODULES Korvane.Runtime.x64)
  add_custom_target(${name}_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/${name}.manifest")
  add_dependencies(${name} ${name}_manifest)
endfunction()

audio_runtime_test(audio_tracks_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tracks_test.cpp)
audio_runtime_test(audio_tracks_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tracks_threads_test.cpp
                   LABELS threading)
audio_runtime_test(audio_tone_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tonedetector_test.cpp)
audio_runtime_test(audio_overlays_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlays_test.cpp)
if(TARGET audio_overlays_test)
  target_link_libraries(audio_overlays_test PRIVATE caldre_object)  # the plug-in chain's hooks
endif()
caldre_add_test(audio_effects_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/effects_test.cpp
  LIBS caldre_audioproc)
