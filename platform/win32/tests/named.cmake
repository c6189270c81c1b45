# Named events, mutexes and semaphores shared between processes. The helper
# program is the second process.
add_executable(win32_named_helper ${CMAKE_CURRENT_LIST_DIR}/named_helper.cpp)
target_link_libraries(win32_named_helper PRIVATE caldre_win32)
set_target_properties(win32_named_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")

caldre_add_test(win32_named_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/named_test.cpp
  LIBS caldre_win32
  LABELS threading)
target_include_directories(win32_named_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
add_dependencies(win32_named_test win32_named_helper)
