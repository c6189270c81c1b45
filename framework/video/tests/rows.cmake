caldre_add_test(video_rows_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rows_test.cpp LIBS caldre_video)
caldre_add_test(video_planerows_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/planerows_test.cpp LIBS caldre_video)
