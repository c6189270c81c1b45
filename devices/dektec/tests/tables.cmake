# The plug-in's tables and picture steps (no rig, no module).
caldre_add_test(dt_tables_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tables_test.cpp LIBS caldre_dt)
