# The plug-in's tables and the line's format answers (no rig, no module).
caldre_add_test(mw_tables_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tables_test.cpp LIBS caldre_mw)
