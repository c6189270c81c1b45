caldre_add_test(dshow_layout_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/layout_test.cpp LIBS caldre_dshow_headers)
