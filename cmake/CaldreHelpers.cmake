# caldre_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>])
# Builds one GoogleTest program and registers its cases with CTest. Every test
# gets its own temporary registry and data folders (see tests/support).
function(caldre_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT CALDRE_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} caldre_testsupport GTest::gtest GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  # One CTest test per program: the program's cases share its scratch folder
  # and run in one process, so they must not depend on each other's state.
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "unit;${T_LABELS}" TIMEOUT 600)
endfunction()

# caldre_add_module(<Name> SOURCES <files...> [LIBS <targets...>])
# A component module: libs/<Name>.so with hidden visibility; only the Dll*
# exports are visible.
function(caldre_add_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${M_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME "${name}"
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PRIVATE ${M_LIBS})
endfunction()

# caldre_manifest_module(<Name>)
# Lists the module libs/<Name>.so in the host's manifest
# (out/CaldreVideoEngine.manifest), with the classes that the type library's
# class bindings (typelib/classes.h, kClassBindings) place in it. The manifest
# is written at build time, once every module of the build is known.
function(caldre_manifest_module name)
  set_property(GLOBAL APPEND PROPERTY CALDRE_MANIFEST_MODULES ${name})
  get_property(deferred GLOBAL PROPERTY CALDRE_MANIFEST_DEFERRED)
  if(NOT deferred)
    set_property(GLOBAL PROPERTY CALDRE_MANIFEST_DEFERRED ON)
    cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _caldre_manifest_write)
  endif()
endfunction()

function(_caldre_manifest_write)
  get_property(modules GLOBAL PROPERTY CALDRE_MANIFEST_MODULES)
  list(REMOVE_DUPLICATES modules)
  list(SORT modules)
  add_executable(caldre_manifest_gen "${CMAKE_SOURCE_DIR}/cmake/tools/manifest_gen.cpp")
  target_link_libraries(caldre_manifest_gen PRIVATE caldre_typelib)
  set_target_properties(caldre_manifest_gen PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tools")
  set(manifest "${CALDRE_OUTPUT_DIR}/CaldreVideoEngine.manifest")
  add_custom_command(OUTPUT "${manifest}"
    COMMAND caldre_manifest_gen "${manifest}" ${modules}
    DEPENDS caldre_manifest_gen
    COMMENT "Writing the host's manifest")
  add_custom_target(caldre_manifest ALL DEPENDS "${manifest}" ${modules})
endfunction()
