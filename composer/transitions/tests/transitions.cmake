# The image transforms, parameter texts, picture blend and descriptions.
caldre_add_test(composer_dxtransitions_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dxtransitions_test.cpp
  LIBS caldre_composer_transitions)
