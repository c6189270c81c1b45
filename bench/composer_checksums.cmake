# The output stage's checksum list: save and load of 90,000 records beside
# fwrite and fread of the same 5,760,000 bytes.
add_executable(composer_checksums_bench ${CMAKE_CURRENT_LIST_DIR}/composer_checksums_bench.cpp)
target_link_libraries(composer_checksums_bench PRIVATE caldre_composer_output benchmark::benchmark)
