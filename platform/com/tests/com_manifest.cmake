# The manifest written from the modules' object maps: a program with such a
# manifest beside it (its process default), the two test modules it lists,
# and the writer run directly for the cases it refuses.
caldre_add_module(ComTestMapped SOURCES ${CMAKE_CURRENT_LIST_DIR}/comtest_mapped.cpp LIBS caldre_com)
set_target_properties(ComTestMapped PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${CALDRE_COMTEST_LIBS}")

caldre_add_test(com_manifest_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/com_manifest_test.cpp
  LIBS caldre_com)
if(CALDRE_BUILD_TESTS)
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/com_manifest_test.manifest" MODULES ComTestServer ComTestMapped)
  add_custom_target(com_manifest_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/com_manifest_test.manifest")
  add_dependencies(com_manifest_test com_manifest_test_manifest caldre_manifest_gen ComTestNoExport)
  target_compile_definitions(com_manifest_test PRIVATE
    CALDRE_MANIFEST_GEN="$<TARGET_FILE:caldre_manifest_gen>"
    CALDRE_COMTEST_SERVER="$<TARGET_FILE:ComTestServer>"
    CALDRE_COMTEST_MAPPED="$<TARGET_FILE:ComTestMapped>"
    CALDRE_COMTEST_NOEXPORT="$<TARGET_FILE:ComTestNoExport>")
endif()
