# The plug-in's tables, picture and audio helpers, and the shared ancillary
# helpers (no rig, no module).
caldre_add_test(dc_tables_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tables_test.cpp LIBS caldre_dc)
