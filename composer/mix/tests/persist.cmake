# Scene set persistence without the module: "src" paths rewritten against a
# document, scene file names.
if(CALDRE_BUILD_TESTS)
  caldre_add_test(composer_persist_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/persist_test.cpp
                  LIBS caldre_composer_mix LABELS unit)
endif()

# Scene sets read and written without the trees in between, beside the tree
# path and the golden texts that path wrote.
if(CALDRE_BUILD_TESTS)
  caldre_add_test(composer_scenetext_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/scenetext_test.cpp
                  LIBS caldre_composer_mix LABELS unit)
  target_compile_definitions(composer_scenetext_test PRIVATE CALDRE_SCENE_GOLDEN_DIR="${CMAKE_CURRENT_LIST_DIR}/golden")
endif()
