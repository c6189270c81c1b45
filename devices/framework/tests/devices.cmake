# The device framework's tests.
caldre_add_test(devices_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/devicetext_test.cpp LIBS caldre_devices)
# Tests that make frames run on the runtime module, found through a manifest
# beside each test program.
function(devices_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LABELS" ${ARGN})
  caldre_add_test(${name} SOURCES ${T_SOURCES} LIBS caldre_devices LABELS ${T_LABELS})
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/${name}.manifest" MODULES Korvane.Runtime.x64)
  add_custom_target(${name}_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/${name}.manifest")
  add_dependencies(${name} ${name}_manifest)
endfunction()
devices_test(devices_capture_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_test.cpp LABELS threading)
devices_test(devices_playout_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/playout_test.cpp LABELS threading)
