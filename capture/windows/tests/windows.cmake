# The window capture plug-in's tests.
caldre_add_test(capwin_view_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/view_test.cpp LIBS caldre_capwin)

# The plug-in as the system loads it: the module and the runtime module
# found through a manifest beside the test program, a private Xvfb with the
# tests' own X client laying out the windows.
caldre_add_test(capwin_module_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/module_test.cpp
  LIBS caldre_typelib caldre_com caldre_capture_testclient
  LABELS threading)
caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/capwin_module_test.manifest"
  MODULES Korvane.Runtime.x64 Korvane.Device.Windows.x64)
add_custom_target(capwin_module_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/capwin_module_test.manifest")
add_dependencies(capwin_module_test capwin_module_test_manifest Korvane.Runtime.x64 Korvane.Device.Windows.x64)
target_compile_definitions(capwin_module_test PRIVATE CALDRE_CAPWIN_MODULE=u"$<TARGET_FILE:Korvane.Device.Windows.x64>")

# The component built into the test program (the device reached directly:
# an injected clock), frames from the runtime module found through a
# manifest beside the program.
caldre_add_test(capwin_device_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_test.cpp
  LIBS caldre_capwin caldre_capture_testclient caldre_audio
  LABELS threading)
caldre_add_resources(capwin_device_test RESOURCES
  107 CUSTOM ${CMAKE_CURRENT_SOURCE_DIR}/res/highlight.bmp
  108 CUSTOM ${CMAKE_CURRENT_SOURCE_DIR}/res/click_left.bmp
  109 CUSTOM ${CMAKE_CURRENT_SOURCE_DIR}/res/click_right.bmp)
caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/capwin_device_test.manifest" MODULES Korvane.Runtime.x64)
add_custom_target(capwin_device_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/capwin_device_test.manifest")
add_dependencies(capwin_device_test capwin_device_test_manifest Korvane.Runtime.x64)

# libpulse's own once-guard mutex (tests/support/tsan_pulse.supp says why):
# both programs load libpulse through the audio layer.
set_tests_properties(capwin_module_test capwin_device_test
  PROPERTIES ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan_pulse.supp")
