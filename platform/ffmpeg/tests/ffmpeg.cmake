# The FFmpeg layer on its own: names and whitelists, timecodes, and the
# frame-exact reader on the media fixtures (the setup fixture "media").
caldre_add_test(ffmpeg_media_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_test.cpp LIBS caldre_ffmpeg)
caldre_media_test(ffmpeg_media_test)
