# The device framework's tests.
caldre_add_test(devices_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/devicetext_test.cpp LIBS caldre_devices)
# Tests that make frames run on the runtime module, found through a manifest
# beside each test program.
function(devices_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LABELS;MODULES" ${ARGN})
  caldre_add_test(${name} SOURCES ${T_SOURCES} LIBS caldre_devices LABELS ${T_LABELS})
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/${name}.manifest" MODULES Korvane.Runtime.x64 ${T_MODULES})
  add_custom_target(${name}_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/${name}.manifest")
  add_dependencies(${name} ${name}_manifest)
endfunction()
devices_test(devices_capture_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_test.cpp LABELS threading)
devices_test(devices_playout_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/playout_test.cpp LABELS threading)

# The test module libs/Korvane.Device.Test.x64.so (tests only, listed in the
# manifests of the tests that load it): loopback lines over the simulated
# card core.
add_library(caldre_devices_loop STATIC ${CMAKE_CURRENT_LIST_DIR}/testmodule/loopdevices.cpp)
target_link_libraries(caldre_devices_loop PUBLIC caldre_devices caldre_simcard)
set_target_properties(caldre_devices_loop PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
caldre_add_module(Korvane.Device.Test.x64 SOURCES ${CMAKE_CURRENT_LIST_DIR}/testmodule/module.cpp LIBS caldre_devices_loop)
devices_test(devices_module_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/module_test.cpp LABELS threading
             MODULES Korvane.Device.Test.x64)
target_link_libraries(devices_module_test PRIVATE caldre_simcard)
