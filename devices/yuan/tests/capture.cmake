# The capture class as the system loads it: the module, the runtime module
# and the device framework's test module (a signal cabled in from its
# output) through a manifest beside the program.
caldre_add_test(yn_capture_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_test.cpp
  LIBS caldre_typelib caldre_com caldre_runtime caldre_simcard
  LABELS threading)
caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/yn_capture_test.manifest"
  MODULES Korvane.Runtime.x64 Korvane.Device.YN.x64 Korvane.Device.Test.x64)
add_custom_target(yn_capture_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/yn_capture_test.manifest")
add_dependencies(yn_capture_test yn_capture_test_manifest Korvane.Runtime.x64 Korvane.Device.YN.x64 Korvane.Device.Test.x64)

caldre_card_roundtrip_test(yn_capture_test)
