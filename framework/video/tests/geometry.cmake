# The turns run their planes as pool jobs.
caldre_add_test(video_geometry_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/geometry_test.cpp LIBS caldre_video
                LABELS threading)
# The frame steps run on frames of the runtime module, found through a
# manifest beside the test program.
caldre_add_test(video_framegeometry_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/framegeometry_test.cpp LIBS caldre_video
                LABELS threading)
caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/video_framegeometry_test.manifest" MODULES Korvane.Runtime.x64)
add_custom_target(video_framegeometry_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/video_framegeometry_test.manifest")
add_dependencies(video_framegeometry_test video_framegeometry_test_manifest)
# The rotate conversion's plane jobs run on the system thread pool.
caldre_add_test(video_rotatejob_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rotatejob_test.cpp LIBS caldre_video
                LABELS threading)
