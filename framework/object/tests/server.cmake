# Out-of-process hosting and client processes, with a child process
# standing in for the object server.
if(CALDRE_BUILD_TESTS)
  add_executable(object_server_child ${CMAKE_CURRENT_LIST_DIR}/server_child.cpp)
  target_link_libraries(object_server_child PRIVATE caldre_win32)
  set_target_properties(object_server_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
endif()
caldre_add_test(object_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp ${CMAKE_CURRENT_LIST_DIR}/objtest.cpp
  LIBS caldre_object
  LABELS threading)
if(CALDRE_BUILD_TESTS)
  add_dependencies(object_server_test object_server_child)
endif()
