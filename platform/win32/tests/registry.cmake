# Registry tests. The peer program is a second process that reads and writes
# the same hive databases, for the tests across processes.
find_package(SQLite3 REQUIRED)
add_executable(win32_registry_peer ${CMAKE_CURRENT_LIST_DIR}/registry_peer.cpp)
target_link_libraries(win32_registry_peer PRIVATE caldre_win32)
set_target_properties(win32_registry_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")

caldre_add_test(win32_registry_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_test.cpp
  LIBS caldre_win32 SQLite::SQLite3
  LABELS threading)
target_include_directories(win32_registry_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
target_compile_definitions(win32_registry_test PRIVATE
  CALDRE_REGISTRY_PEER="$<TARGET_FILE:win32_registry_peer>")
add_dependencies(win32_registry_test win32_registry_peer)
