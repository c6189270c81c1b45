# The device framework's tests.
caldre_add_test(devices_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/devicetext_test.cpp LIBS caldre_devices)
