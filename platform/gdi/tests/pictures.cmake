# Memory bitmaps; the picture decoders and the GDI+ flat calls over them
# (pictures made by the ffmpeg command, and by giflib, libtiff and libpng in
# the test).
caldre_add_test(gdi_bitmap_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bitmap_test.cpp
  LIBS caldre_gdi)
caldre_add_test(gdi_picture_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/picture_test.cpp
  LIBS caldre_gdi GIF::GIF TIFF::TIFF PNG::PNG)
if(TARGET gdi_picture_test)
  # The decoders' own header (not a public one of the layer).
  target_include_directories(gdi_picture_test PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/include")
endif()
