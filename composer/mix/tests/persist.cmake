# Scene set persistence without the module: "src" paths rewritten against a
# document, scene file names.
if(CALDRE_BUILD_TESTS)
  caldre_add_test(composer_persist_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/persist_test.cpp
                  LIBS caldre_composer_mix LABELS unit)
endif()
