# The plug-in as the system loads it: the module, the runtime module and the
# device framework's test module found through a manifest beside the test
# program; the rigs are installed as the process's rig. A second process
# (dt_claim_helper, its own manifest beside it) holds an output port.
add_executable(dt_claim_helper ${CMAKE_CURRENT_LIST_DIR}/claim_helper.cpp)
target_link_libraries(dt_claim_helper PRIVATE caldre_typelib caldre_com caldre_runtime)
set_target_properties(dt_claim_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/dt_claim_helper.manifest"
  MODULES Korvane.Runtime.x64 Korvane.Device.DT.x64)

caldre_add_test(dt_module_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/module_test.cpp
  LIBS caldre_typelib caldre_com caldre_runtime caldre_simcard
  LABELS threading)
caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/dt_module_test.manifest"
  MODULES Korvane.Runtime.x64 Korvane.Device.DT.x64 Korvane.Device.Test.x64)
add_custom_target(dt_module_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/dt_module_test.manifest"
  "${CMAKE_BINARY_DIR}/tests/dt_claim_helper.manifest")
add_dependencies(dt_module_test dt_module_test_manifest dt_claim_helper Korvane.Runtime.x64 Korvane.Device.DT.x64
  Korvane.Device.Test.x64)

caldre_card_roundtrip_test(dt_module_test)
