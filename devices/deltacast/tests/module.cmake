# The plug-in as the system loads it: the module, the runtime module and the
# device framework's test module found through a manifest beside the test
# program; the rigs are installed as the process's rig.
caldre_add_test(dc_module_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/module_test.cpp
  LIBS caldre_typelib caldre_com caldre_runtime caldre_simcard
  LABELS threading)
caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/dc_module_test.manifest"
  MODULES Korvane.Runtime.x64 Korvane.Device.DC.x64 Korvane.Device.Test.x64)
add_custom_target(dc_module_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/dc_module_test.manifest")
add_dependencies(dc_module_test dc_module_test_manifest Korvane.Runtime.x64 Korvane.Device.DC.x64 Korvane.Device.Test.x64)

caldre_card_roundtrip_test(dc_module_test)
