# Property tree: XML reading and writing beside libxml2, attribute lookup
# beside std::unordered_map, emptying a node child by child, typed path reads.
find_package(LibXml2 REQUIRED)
add_executable(proptree_bench ${CMAKE_CURRENT_LIST_DIR}/proptree_bench.cpp)
target_link_libraries(proptree_bench PRIVATE caldre_proptree LibXml2::LibXml2 benchmark::benchmark)
