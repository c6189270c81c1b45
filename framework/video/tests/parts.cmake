caldre_add_test(video_parts_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/parts_test.cpp LIBS caldre_video)
caldre_add_test(video_convert_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/convert_test.cpp LIBS caldre_video)
