# The plug-in's tables and helpers, frames made by the runtime module found
# through a manifest beside the test program, and output opens over small
# rigs of simulated cards.
caldre_add_test(bf_tables_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tables_test.cpp
  LIBS caldre_bf caldre_simcard
  LABELS threading)
caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/bf_tables_test.manifest" MODULES Korvane.Runtime.x64)
add_custom_target(bf_tables_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/bf_tables_test.manifest")
add_dependencies(bf_tables_test bf_tables_test_manifest Korvane.Runtime.x64)
