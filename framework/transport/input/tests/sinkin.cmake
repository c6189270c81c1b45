# The sink input over frames of the runtime module and the FileFFM module's
# MJPEG decode (found through a manifest beside the program), on the media
# fixtures.
caldre_add_test(transport_sinkin_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sinkin_test.cpp
  LIBS caldre_transport_input
  LABELS threading)
if(CALDRE_BUILD_TESTS)
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/transport_sinkin_test.manifest" MODULES Korvane.Runtime.x64 Korvane.FileFFM.x64)
  add_custom_target(transport_sinkin_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/transport_sinkin_test.manifest")
  add_dependencies(transport_sinkin_test transport_sinkin_test_manifest)
endif()
caldre_media_test(transport_sinkin_test)
