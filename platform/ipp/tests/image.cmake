caldre_add_test(ipp_image_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_test.cpp LIBS caldre_ipp)
