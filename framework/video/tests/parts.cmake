# Both programs run conversions whose parts are pool jobs (the dynamic
# scaler's halves, the planar resize's chroma job, six-job copies).
caldre_add_test(video_parts_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/parts_test.cpp LIBS caldre_video LABELS threading)
caldre_add_test(video_convert_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/convert_test.cpp LIBS caldre_video LABELS threading)
caldre_add_test(video_stillimage_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stillimage_test.cpp LIBS caldre_video)
