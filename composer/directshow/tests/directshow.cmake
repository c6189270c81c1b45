# The DirectShow side of the composer module: the decoder table and the
# helpers (unit), the graph control, selectors, sink filter and file chains
# over the media fixtures (threading). The subset's classes come through a
# manifest beside the programs.
caldre_add_test(directshow_table_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/table_test.cpp
  LIBS caldre_composer_directshow)
caldre_add_test(directshow_graph_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/graph_test.cpp ${CMAKE_CURRENT_LIST_DIR}/control_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/sink_test.cpp
  LIBS caldre_composer_directshow
  LABELS threading)
if(CALDRE_BUILD_TESTS)
  foreach(t directshow_table_test directshow_graph_test)
    caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/${t}.manifest" MODULES caldre_dshow)
    add_custom_target(${t}_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/${t}.manifest")
    add_dependencies(${t} ${t}_manifest)
  endforeach()
  set_property(TEST directshow_graph_test APPEND PROPERTY ENVIRONMENT
    "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan_ffmpeg.supp")
endif()
caldre_media_test(directshow_table_test)
caldre_media_test(directshow_graph_test)
