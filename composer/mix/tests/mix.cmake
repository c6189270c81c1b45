# The mix cycle through the composer module (created by class identifier
# from a manifest beside the test program; llvmpipe), and its time line.
if(CALDRE_BUILD_TESTS)
  caldre_add_test(composer_mix_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mix_test.cpp
                  LIBS caldre_composer_mix caldre_video LABELS threading)
  target_include_directories(composer_mix_test PRIVATE "${CMAKE_SOURCE_DIR}/framework/transport/tests")
  target_include_directories(composer_mix_test PRIVATE "${CMAKE_SOURCE_DIR}/framework/render/tests")
  set_tests_properties(composer_mix_test PROPERTIES ENVIRONMENT
    "LP_NUM_THREADS=2;TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan_mesa.supp")
  # Without usable GL: no EGL vendor at all.
  add_test(NAME composer_mix_nogl_test COMMAND composer_mix_test --gtest_filter=*WithoutUsableGL*)
  set_tests_properties(composer_mix_nogl_test PROPERTIES LABELS "unit" TIMEOUT 600
    ENVIRONMENT "CALDRE_TEST_UNUSABLE_GL=no-display;__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent/none.json")
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/composer_mix_test.manifest"
                        MODULES Korvane.Runtime.x64 Korvane.Composer.x64 TransportTestMedia)
  add_custom_target(composer_mix_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/composer_mix_test.manifest")
  add_dependencies(composer_mix_test composer_mix_test_manifest Korvane.Composer.x64 Korvane.Runtime.x64 TransportTestMedia)
endif()

# Stream transitions on the composer's output (wipes, a still picture, the
# runtime's GPU road), through the module as above.
if(CALDRE_BUILD_TESTS)
  caldre_add_test(composer_mix_transitions_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/transitionsout_test.cpp
                  LIBS caldre_composer_mix caldre_video LABELS threading)
  target_include_directories(composer_mix_transitions_test PRIVATE "${CMAKE_SOURCE_DIR}/framework/transport/tests")
  target_include_directories(composer_mix_transitions_test PRIVATE "${CMAKE_SOURCE_DIR}/framework/render/tests")
  set_tests_properties(composer_mix_transitions_test PROPERTIES ENVIRONMENT
    "LP_NUM_THREADS=2;TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan_mesa.supp")
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/composer_mix_transitions_test.manifest"
                        MODULES Korvane.Runtime.x64 Korvane.Composer.x64 TransportTestMedia)
  add_custom_target(composer_mix_transitions_test_manifest
                    DEPENDS "${CMAKE_BINARY_DIR}/tests/composer_mix_transitions_test.manifest")
  add_dependencies(composer_mix_transitions_test composer_mix_transitions_test_manifest Korvane.Composer.x64
                   Korvane.Runtime.x64 TransportTestMedia)
endif()

# The upload: its budget on its own; the streams' timing against the
# output's pictures and the frame-rate line through the module.
if(CALDRE_BUILD_TESTS)
  caldre_add_test(composer_mix_upload_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/upload_test.cpp
                  LIBS caldre_composer_mix caldre_video LABELS threading)
  target_include_directories(composer_mix_upload_test PRIVATE "${CMAKE_SOURCE_DIR}/framework/transport/tests")
  target_include_directories(composer_mix_upload_test PRIVATE "${CMAKE_SOURCE_DIR}/framework/render/tests")
  set_tests_properties(composer_mix_upload_test PROPERTIES ENVIRONMENT
    "LP_NUM_THREADS=2;TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan_mesa.supp")
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/composer_mix_upload_test.manifest"
                        MODULES Korvane.Runtime.x64 Korvane.Composer.x64 TransportTestMedia)
  add_custom_target(composer_mix_upload_test_manifest
                    DEPENDS "${CMAKE_BINARY_DIR}/tests/composer_mix_upload_test.manifest")
  add_dependencies(composer_mix_upload_test composer_mix_upload_test_manifest Korvane.Composer.x64
                   Korvane.Runtime.x64 TransportTestMedia)
endif()
