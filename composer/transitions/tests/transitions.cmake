# The image transforms, parameter texts, picture blend and descriptions.
caldre_add_test(composer_dxtransitions_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dxtransitions_test.cpp
  LIBS caldre_composer_transitions)
# Stream transitions on frames of two test sources with the runtime module's
# frames (a manifest beside the program); the outgoing source delivers on a
# thread of its own.
caldre_add_test(composer_transition_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transition_test.cpp
  LIBS caldre_composer_transitions
  LABELS threading)
if(CALDRE_BUILD_TESTS)
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/composer_transition_test.manifest" MODULES Korvane.Runtime.x64)
  add_custom_target(composer_transition_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/composer_transition_test.manifest")
  add_dependencies(composer_transition_test composer_transition_test_manifest Korvane.Runtime.x64)
endif()
