# Memory safety of every conversion road (guard pages; run under the
# address sanitizer in CI).
caldre_add_test(video_roads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/roads_test.cpp LIBS caldre_video)
