# Tests of the COM layer. The test server modules are built here, for the
# tests only, into the test folder's libs/ (not into the deployed tree).
caldre_add_test(com_core_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/com_core_test.cpp
  LIBS caldre_com
  LABELS threading)

caldre_add_test(com_atl_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/com_atl_test.cpp
  LIBS caldre_com
  LABELS threading)

caldre_add_test(com_stream_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/com_stream_test.cpp
  LIBS caldre_com
  LABELS threading)

caldre_add_test(com_rot_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/com_rot_test.cpp
  LIBS caldre_com
  LABELS threading)

set(CALDRE_COMTEST_LIBS "${CMAKE_BINARY_DIR}/tests/libs")
caldre_add_module(ComTestServer SOURCES ${CMAKE_CURRENT_LIST_DIR}/comtest_server.cpp LIBS caldre_com)
caldre_add_module(ComTestNoExport SOURCES ${CMAKE_CURRENT_LIST_DIR}/comtest_noexport.cpp)
set_target_properties(ComTestServer ComTestNoExport PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${CALDRE_COMTEST_LIBS}")

caldre_add_test(com_activation_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/com_activation_test.cpp
  LIBS caldre_com ${CMAKE_DL_LIBS}
  LABELS threading)
target_compile_definitions(com_activation_test PRIVATE
  CALDRE_COMTEST_SERVER="$<TARGET_FILE:ComTestServer>"
  CALDRE_COMTEST_NOEXPORT="$<TARGET_FILE:ComTestNoExport>")
add_dependencies(com_activation_test ComTestServer ComTestNoExport)

# A program with an application manifest beside it: its classes are found
# without activating anything (the process default context).
caldre_add_test(com_default_manifest_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/com_default_manifest_test.cpp
  LIBS caldre_com)
add_dependencies(com_default_manifest_test ComTestServer)
file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/tests/com_default_manifest_test.manifest" CONTENT
"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>
<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">
  <assemblyIdentity name=\"com_default_manifest_test\" version=\"1.0.0.0\" type=\"win32\"/>
  <file name=\"libs/$<TARGET_FILE_NAME:ComTestServer>\">
    <comClass clsid=\"{F0893937-863E-483F-BEF9-C631849D1F04}\" description=\"Caldre Test Widget\"
              threadingModel=\"Free\" progid=\"Caldre.TestWidget.1\"/>
  </file>
</assembly>
")
