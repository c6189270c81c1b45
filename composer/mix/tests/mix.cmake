# The mix cycle through the composer module (created by class identifier
# from a manifest beside each test program; llvmpipe), and its time line.
if(CALDRE_BUILD_TESTS)
  # A test program of the mix cycle through the module, with the transport
  # tests' media objects as streams; further arguments are its labels.
  function(composer_mix_module_test name source)
    caldre_add_test(${name} SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${source}
                    LIBS caldre_composer_mix caldre_video LABELS ${ARGN})
    target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/framework/transport/tests"
                                               "${CMAKE_SOURCE_DIR}/framework/render/tests")
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
      "LP_NUM_THREADS=2;TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan_mesa.supp")
    caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/${name}.manifest"
                          MODULES Korvane.Runtime.x64 Korvane.Composer.x64 TransportTestMedia)
    add_custom_target(${name}_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/${name}.manifest")
    add_dependencies(${name} ${name}_manifest Korvane.Composer.x64 Korvane.Runtime.x64 TransportTestMedia)
  endfunction()

  composer_mix_module_test(composer_mix_test mix_test.cpp threading)
  # Without usable GL: no EGL vendor at all.
  add_test(NAME composer_mix_nogl_test COMMAND composer_mix_test --gtest_filter=*WithoutUsableGL*)
  set_tests_properties(composer_mix_nogl_test PROPERTIES LABELS "unit" TIMEOUT 600
    ENVIRONMENT "CALDRE_TEST_UNUSABLE_GL=no-display;__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent/none.json")
  # Stream transitions on the composer's output (wipes, a still picture, the
  # runtime's GPU road). Not among the thread sanitizer's tests: over a
  # minute there, and the threads it drives are the transition's, which
  # their own tests cover.
  composer_mix_module_test(composer_mix_transitions_test transitionsout_test.cpp)
  # The upload: its budget on its own; the streams' timing against the
  # output's pictures and the frame-rate line.
  composer_mix_module_test(composer_mix_upload_test upload_test.cpp threading)
endif()

# Streams from real video files (clips made with the ffmpeg command) through
# the module and its file reader.
if(CALDRE_BUILD_TESTS)
  caldre_add_test(composer_mix_filestream_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/filestream_test.cpp
                  LIBS caldre_composer_mix caldre_video)
  target_include_directories(composer_mix_filestream_test PRIVATE "${CMAKE_SOURCE_DIR}/framework/transport/tests"
                                                                  "${CMAKE_SOURCE_DIR}/framework/render/tests")
  set_tests_properties(composer_mix_filestream_test PROPERTIES ENVIRONMENT "LP_NUM_THREADS=2")
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/composer_mix_filestream_test.manifest"
                        MODULES Korvane.Runtime.x64 Korvane.Composer.x64 Korvane.FileFFM.x64 TransportTestMedia)
  add_custom_target(composer_mix_filestream_test_manifest
                    DEPENDS "${CMAKE_BINARY_DIR}/tests/composer_mix_filestream_test.manifest")
  add_dependencies(composer_mix_filestream_test composer_mix_filestream_test_manifest Korvane.Composer.x64
                   Korvane.Runtime.x64 Korvane.FileFFM.x64 TransportTestMedia)
endif()
