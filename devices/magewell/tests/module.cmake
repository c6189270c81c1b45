# The plug-in as the system loads it: the module and the runtime module
# found through a manifest beside the test program; the rigs are installed
# as the process's rig.
caldre_add_test(mw_module_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/module_test.cpp
  LIBS caldre_typelib caldre_com caldre_runtime caldre_simcard
  LABELS threading)
caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/mw_module_test.manifest"
  MODULES Korvane.Runtime.x64 Korvane.Device.MW.x64 Korvane.Device.Test.x64)
add_custom_target(mw_module_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/mw_module_test.manifest")
add_dependencies(mw_module_test mw_module_test_manifest Korvane.Runtime.x64 Korvane.Device.MW.x64 Korvane.Device.Test.x64)

caldre_card_roundtrip_test(mw_module_test)
