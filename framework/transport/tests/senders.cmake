# The media object class of the tests in a module of its own, activated by
# the test program through its manifest.
if(CALDRE_BUILD_TESTS)
  caldre_add_module(TransportTestMedia SOURCES ${CMAKE_CURRENT_LIST_DIR}/testmedia_module.cpp LIBS caldre_transport)
  caldre_add_test(transport_media_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_test.cpp LIBS caldre_transport)
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/transport_media_test.manifest"
                        MODULES Korvane.Runtime.x64 TransportTestMedia)
  add_custom_target(transport_media_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/transport_media_test.manifest")
  add_dependencies(transport_media_test transport_media_test_manifest)
endif()
