caldre_add_test(video_framecopy_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/framecopy_test.cpp LIBS caldre_video)
caldre_add_test(video_framecopy_jobs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/framecopy_jobs_test.cpp LIBS caldre_video
                LABELS threading)
