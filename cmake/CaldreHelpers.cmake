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
# (out/CaldreVideoEngine.manifest) with the classes of its object map. The
# manifest is written at build time, once every module of the build is known
# and built.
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
  set(manifest "${CALDRE_OUTPUT_DIR}/CaldreVideoEngine.manifest")
  caldre_manifest_write("${manifest}" MODULES ${modules})
  add_custom_target(caldre_manifest ALL DEPENDS "${manifest}")
endfunction()

# caldre_manifest_write(<manifest file> MODULES <module targets...>)
# Writes an application manifest at build time with one <file> entry per
# module (named relative to the manifest's folder) and the classes its object
# map serves: each OBJECT_ENTRY places its class's entry in the module file
# (caldrecom.h), and the writer (tools/manifest_gen.cpp) reads it from there
# without loading the module. The manifest is written again whenever a
# module is built again. The caller makes a target depend on the file.
function(caldre_manifest_write manifest)
  cmake_parse_arguments(M "" "" "MODULES" ${ARGN})
  if(NOT TARGET caldre_manifest_gen)
    add_executable(caldre_manifest_gen "${CMAKE_SOURCE_DIR}/cmake/tools/manifest_gen.cpp")
    target_link_libraries(caldre_manifest_gen PRIVATE caldre_com)
    set_target_properties(caldre_manifest_gen PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tools")
  endif()
  set(files "")
  foreach(module IN LISTS M_MODULES)
    list(APPEND files "$<TARGET_FILE:${module}>")
  endforeach()
  add_custom_command(OUTPUT "${manifest}"
    COMMAND caldre_manifest_gen "${manifest}" ${files}
    DEPENDS caldre_manifest_gen ${M_MODULES}
    COMMENT "Writing ${manifest}"
    VERBATIM)
endfunction()

# caldre_add_resources(<target> RESOURCES <id> <type> <file> [<id> <type> <file> ...])
# Embeds files as module resources of a module or an executable, found with
# FindResourceW(<its HMODULE>, ...) (see platform/win32/include/win32/resource.h).
# <id> and <type> are each an integer (0..65535, also written "#123") or a
# name of letters, digits, "_", "." and "-" (compared ignoring case), e.g.
#   caldre_add_resources(Korvane.Composer.x64 RESOURCES 201 XML res/attributes.xml
#                                                       113 CUSTOM res/circle.bmp)
# Relative file names count from the calling CMakeLists' folder. The bytes are
# written into a generated source at build time, so a changed file is
# embedded again by the next build.
function(caldre_add_resources target)
  cmake_parse_arguments(R "" "" "RESOURCES" ${ARGN})
  list(LENGTH R_RESOURCES n)
  math(EXPR rest "${n} % 3")
  if(n EQUAL 0 OR NOT rest EQUAL 0)
    message(FATAL_ERROR "caldre_add_resources(${target}): RESOURCES takes triples <id> <type> <file>")
  endif()
  get_target_property(kind ${target} TYPE)
  if(NOT kind MATCHES "^(EXECUTABLE|MODULE_LIBRARY|SHARED_LIBRARY)$")
    message(FATAL_ERROR "caldre_add_resources(${target}): resources belong to an executable or a module, not a ${kind}")
  endif()
  set(lines "")
  set(files "")
  set(seen "")
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 3)
    math(EXPR j "${i} + 1")
    math(EXPR k "${i} + 2")
    list(GET R_RESOURCES ${i} id)
    list(GET R_RESOURCES ${j} type)
    list(GET R_RESOURCES ${k} file)
    foreach(value IN ITEMS "${id}" "${type}")
      if(value MATCHES "^#?[0-9]+$")
        string(REGEX REPLACE "^#" "" number "${value}")
        if(number GREATER 65535)
          message(FATAL_ERROR "caldre_add_resources(${target}): ${value} is above 65535")
        endif()
      elseif(NOT value MATCHES "^[A-Za-z_][A-Za-z0-9_.-]*$")
        message(FATAL_ERROR "caldre_add_resources(${target}): '${value}' is no resource name")
      endif()
    endforeach()
    string(TOUPPER "${type}/${id}" key)
    string(REGEX REPLACE "(^|/)#" "\\1" key "${key}")
    string(REGEX REPLACE "(^|/)0+([0-9])" "\\1\\2" key "${key}")
    if(key IN_LIST seen)
      message(FATAL_ERROR "caldre_add_resources(${target}): resource ${id} of type ${type} given twice")
    endif()
    list(APPEND seen "${key}")
    get_filename_component(path "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND files "${path}")
    string(APPEND lines "${id}\n${type}\n${path}\n")
  endforeach()
  get_property(count TARGET ${target} PROPERTY CALDRE_RESOURCE_TABLES)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR next "${count} + 1")
  set_property(TARGET ${target} PROPERTY CALDRE_RESOURCE_TABLES ${next})
  set(stem "${CMAKE_CURRENT_BINARY_DIR}/${target}_resources${count}")
  # Rewritten only when it changes, so that configuring again embeds nothing anew.
  set(old "")
  if(EXISTS "${stem}.list")
    file(READ "${stem}.list" old)
  endif()
  if(NOT old STREQUAL lines)
    file(WRITE "${stem}.list" "${lines}")
  endif()
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tools/embed_resources.cmake")
  add_custom_command(OUTPUT "${stem}.cpp"
    COMMAND "${CMAKE_COMMAND}" "-DLIST=${stem}.list" "-DOUTPUT=${stem}.cpp" -P "${script}"
    DEPENDS ${files} "${stem}.list" "${script}"
    COMMENT "Embedding the resources of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${stem}.cpp")
  target_link_libraries(${target} PRIVATE caldre_win32)
endfunction()

# caldre_media_test(<test>)
# The test needs the media files of tests/support/media/make_fixtures.sh
# (the setup fixture "media"); it finds their folder in CALDRE_MEDIA_DIR.
function(caldre_media_test name)
  if(NOT CALDRE_BUILD_TESTS)
    return()
  endif()
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED media)
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "CALDRE_MEDIA_DIR=${CMAKE_BINARY_DIR}/tests/media")
endfunction()

# caldre_card_roundtrip_test(<name>)
# A card module test whose frames go round a simulated card's lines in real
# time: it counts as four processors, so that no more than two of them (of
# CI's eight) run at once and starve each other's clocks, most of all in the
# thread sanitizer's slowed build.
function(caldre_card_roundtrip_test name)
  if(NOT CALDRE_BUILD_TESTS)
    return()
  endif()
  set_tests_properties(${name} PROPERTIES PROCESSORS 4)
endfunction()
