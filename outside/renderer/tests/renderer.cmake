# The renderer activated through a manifest beside the test program, with
# the device framework's test module (loopback lines) and the transport
# tests' media object as a source.
caldre_add_test(renderer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/renderer_test.cpp
                LIBS caldre_object caldre_runtime caldre_com LABELS threading)
if(TARGET renderer_test)
  target_include_directories(renderer_test PRIVATE "${CMAKE_SOURCE_DIR}/framework/transport/tests")
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/renderer_test.manifest"
                        MODULES Korvane.Runtime.x64 Korvane.Renderer.x64 Korvane.Preview.x64 Korvane.Device.Test.x64
                                TransportTestMedia)
  add_custom_target(renderer_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/renderer_test.manifest")
  add_dependencies(renderer_test renderer_test_manifest)
  # The preview module loads libpulse (tests/support/tsan_pulse.supp).
  set_tests_properties(renderer_test PROPERTIES
    ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan_pulse.supp")
endif()
