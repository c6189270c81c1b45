# The plug-in as the system loads it: the module, the runtime module, the
# DELTACAST plug-in (the other vendor's card on the rigs that cross over)
# and the device framework's test module found through a manifest beside
# the test program; the rigs are installed as the process's rig. A second
# program holds channels from another process.
caldre_add_test(bf_module_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/module_test.cpp
  LIBS caldre_typelib caldre_com caldre_runtime caldre_simcard
  LABELS threading)
caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/bf_module_test.manifest"
  MODULES Korvane.Runtime.x64 Korvane.Device.BF.x64 Korvane.Device.DC.x64 Korvane.Device.Test.x64)
add_custom_target(bf_module_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/bf_module_test.manifest")
add_dependencies(bf_module_test bf_module_test_manifest Korvane.Runtime.x64 Korvane.Device.BF.x64 Korvane.Device.DC.x64
                 Korvane.Device.Test.x64)
add_executable(bf_claim_helper ${CMAKE_CURRENT_LIST_DIR}/claim_helper.cpp)
target_link_libraries(bf_claim_helper PRIVATE caldre_typelib caldre_com caldre_runtime)
set_target_properties(bf_claim_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/bf_claim_helper.manifest" MODULES Korvane.Runtime.x64 Korvane.Device.BF.x64)
add_custom_target(bf_claim_helper_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/bf_claim_helper.manifest")
add_dependencies(bf_module_test bf_claim_helper bf_claim_helper_manifest)

caldre_card_roundtrip_test(bf_module_test)
