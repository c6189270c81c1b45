# The module in a process of its own whose first enumeration finds no
# supported card, and its exports and registration.
caldre_add_test(yn_fresh_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fresh_test.cpp
  LIBS caldre_typelib caldre_com caldre_runtime caldre_simcard)
target_compile_definitions(yn_fresh_test PRIVATE CALDRE_YN_MODULE=u"$<TARGET_FILE:Korvane.Device.YN.x64>")
caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/yn_fresh_test.manifest"
  MODULES Korvane.Runtime.x64 Korvane.Device.YN.x64)
add_custom_target(yn_fresh_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/yn_fresh_test.manifest")
add_dependencies(yn_fresh_test yn_fresh_test_manifest Korvane.Runtime.x64 Korvane.Device.YN.x64)
