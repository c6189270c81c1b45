# The plug-in's parts in the test process (its static library), frames
# made by the runtime module found through a manifest beside the program.
caldre_add_test(qz_device_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_test.cpp
  LIBS caldre_qz caldre_simcard
  LABELS threading)
caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/qz_device_test.manifest" MODULES Korvane.Runtime.x64)
add_custom_target(qz_device_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/qz_device_test.manifest")
add_dependencies(qz_device_test qz_device_test_manifest Korvane.Runtime.x64)
