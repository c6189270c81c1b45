# Still pictures: TGA files, bitmap headers and ".bmp" files, and the loading
# of picture files into frames (pictures made by the ffmpeg command and by
# giflib in the test).
find_package(GIF REQUIRED)
caldre_add_test(video_tga_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tga_test.cpp LIBS caldre_video)
caldre_add_test(video_dib_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dib_test.cpp LIBS caldre_video)
caldre_add_test(video_imageload_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/imageload_test.cpp LIBS caldre_video GIF::GIF)
# The still pictures of the resources, embedded in the test program.
caldre_add_test(video_resources_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/resources_test.cpp LIBS caldre_video)
if(TARGET video_resources_test)
  caldre_add_still_resources(video_resources_test)
endif()
