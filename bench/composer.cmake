# Composer scenes: an animated reading beside hash look-ups and a cosine, a
# 1,000-element scene set saved and loaded beside libxml2, the collection of
# elements by type beside a walk of the libxml2 tree.
find_package(LibXml2 REQUIRED)
add_executable(composer_bench ${CMAKE_CURRENT_LIST_DIR}/composer_bench.cpp)
target_link_libraries(composer_bench PRIVATE caldre_composer_mix LibXml2::LibXml2 benchmark::benchmark)
