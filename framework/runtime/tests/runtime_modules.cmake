# Modules by name, the runtime object, module start-up and frame accessors.
#
# Two small modules serve the tests: a stand-in runtime module with the class
# KXFactory (built on the framework's module start-up) and a module without
# DllGetClassObject.
if(NOT TARGET caldre_com)
  return()
endif()

set(CALDRE_RUNTIME_TEST_MODULES "${CMAKE_BINARY_DIR}/tests/runtime_modules")
caldre_add_module(runtime_test_factory
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/testfactory_module.cpp
  LIBS caldre_runtime caldre_com)
caldre_add_module(runtime_test_noexport
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/noexport_module.cpp)
# The stand-in module's frames are the tests' fake frame (tests/support).
target_include_directories(runtime_test_factory PRIVATE "${CMAKE_SOURCE_DIR}/tests/support")
set_target_properties(runtime_test_factory runtime_test_noexport PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY "${CALDRE_RUNTIME_TEST_MODULES}")

set(CALDRE_RUNTIME_TEST_DEFS
  CALDRE_TEST_FACTORY_PATH="$<TARGET_FILE:runtime_test_factory>"
  CALDRE_TEST_NOEXPORT_PATH="$<TARGET_FILE:runtime_test_noexport>")

# A manifest beside a test program that lists the stand-in runtime module.
function(caldre_runtime_test_manifest program)
  file(GENERATE OUTPUT "$<TARGET_FILE:${program}>.manifest" CONTENT
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<assembly manifestVersion=\"1.0\">
  <assemblyIdentity name=\"${program}\" version=\"1.0.0.0\"/>
  <file name=\"$<TARGET_FILE:runtime_test_factory>\">
    <comClass clsid=\"{E9F3EB9A-5C55-4BA9-8ED1-2C127C96E527}\" description=\"Test runtime factory\" threadingModel=\"Free\"/>
  </file>
</assembly>
")
endfunction()

caldre_add_test(runtime_modules_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/modules_test.cpp
  LIBS caldre_runtime caldre_com)
target_compile_definitions(runtime_modules_test PRIVATE ${CALDRE_RUNTIME_TEST_DEFS})
add_dependencies(runtime_modules_test runtime_test_factory runtime_test_noexport)
caldre_runtime_test_manifest(runtime_modules_test)

caldre_add_test(runtime_factory_manifest_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/factory_test.cpp
  LIBS caldre_runtime caldre_com
  LABELS threading)
target_compile_definitions(runtime_factory_manifest_test PRIVATE ${CALDRE_RUNTIME_TEST_DEFS})
add_dependencies(runtime_factory_manifest_test runtime_test_factory)
caldre_runtime_test_manifest(runtime_factory_manifest_test)

# The folder variant lives in a folder of its own, without a manifest: its
# module folder is where it looks for the runtime module by name.
caldre_add_test(runtime_factory_folder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/factory_test.cpp
  LIBS caldre_runtime caldre_com)
target_compile_definitions(runtime_factory_folder_test PRIVATE ${CALDRE_RUNTIME_TEST_DEFS}
  CALDRE_FACTORY_VIA_FOLDER=1)
set_target_properties(runtime_factory_folder_test PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/runtime_factory_folder")
add_dependencies(runtime_factory_folder_test runtime_test_factory)

caldre_add_test(runtime_frameaccess_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frameaccess_test.cpp
  LIBS caldre_runtime caldre_com)
