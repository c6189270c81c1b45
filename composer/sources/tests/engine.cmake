# The engine with stand-ins (a scripted reader, a one-frame delay, a
# doubling video filter) in a folder of its own: beside the program lie its
# manifest (the runtime module) and "KServer.exe", the object base's child
# program that stands in for the object server (framework/object/tests).
set(CALDRE_ENGINE_TEST_DIR "${CMAKE_BINARY_DIR}/tests/composer_engine")
caldre_add_test(composer_engine_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_test.cpp
  LIBS caldre_composer_sources
  LABELS threading)
if(CALDRE_BUILD_TESTS)
  set_target_properties(composer_engine_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CALDRE_ENGINE_TEST_DIR}")
  add_custom_command(TARGET composer_engine_test POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E create_symlink "$<TARGET_FILE:object_server_child>" "${CALDRE_ENGINE_TEST_DIR}/KServer.exe")
  caldre_manifest_write("${CALDRE_ENGINE_TEST_DIR}/composer_engine_test.manifest" MODULES Korvane.Runtime.x64)
  add_custom_target(composer_engine_test_manifest DEPENDS "${CALDRE_ENGINE_TEST_DIR}/composer_engine_test.manifest")
  add_dependencies(composer_engine_test composer_engine_test_manifest object_server_child Korvane.Runtime.x64)
endif()
