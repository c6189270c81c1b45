# The output stage's frame checksums: the list and its file, the names per
# format, two runs through the stage in a temporary folder.
caldre_add_test(composer_checksums_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/checksums_test.cpp
                LIBS caldre_composer_output)
