caldre_add_test(video_fixtures_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fixtures_test.cpp LIBS caldre_video)
