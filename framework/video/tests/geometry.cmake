# The turns run their planes as pool jobs.
caldre_add_test(video_geometry_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/geometry_test.cpp LIBS caldre_video
                LABELS threading)
