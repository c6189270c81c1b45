# Stream transitions through the composer: the class registered by the
# program itself (so that the test reaches the per-stream frame route the
# mix cycle calls), the runtime module's frames and converter through the
# manifest; the outgoing source delivers on a thread of its own.
if(CALDRE_BUILD_TESTS)
  caldre_add_test(composer_streamtransition_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/streamtransition_test.cpp
                  LIBS caldre_composer_object LABELS threading)
  target_include_directories(composer_streamtransition_test PRIVATE "${CMAKE_SOURCE_DIR}/composer/transitions/tests")
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/composer_streamtransition_test.manifest" MODULES Korvane.Runtime.x64)
  add_custom_target(composer_streamtransition_test_manifest
                    DEPENDS "${CMAKE_BINARY_DIR}/tests/composer_streamtransition_test.manifest")
  add_dependencies(composer_streamtransition_test composer_streamtransition_test_manifest Korvane.Runtime.x64)
endif()
