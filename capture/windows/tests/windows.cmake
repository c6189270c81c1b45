# The window capture plug-in's tests.
caldre_add_test(capwin_view_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/view_test.cpp LIBS caldre_capwin)
