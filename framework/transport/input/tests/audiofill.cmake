# The packer's audio part on a recording host, over frames of the runtime
# module (found through a manifest beside the program).
caldre_add_test(transport_audiofill_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audiofill_test.cpp
  LIBS caldre_transport_input
  LABELS threading)
if(CALDRE_BUILD_TESTS)
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/transport_audiofill_test.manifest" MODULES Korvane.Runtime.x64)
  add_custom_target(transport_audiofill_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/transport_audiofill_test.manifest")
  add_dependencies(transport_audiofill_test transport_audiofill_test_manifest)
endif()
