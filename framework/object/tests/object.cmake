# Identity, state and life, command words, frame grab, virtual sources and
# usage records.
caldre_add_test(object_object_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/object_test.cpp ${CMAKE_CURRENT_LIST_DIR}/objtest.cpp
  LIBS caldre_object
  LABELS threading)
caldre_add_test(object_services_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/services_test.cpp ${CMAKE_CURRENT_LIST_DIR}/objtest.cpp
  LIBS caldre_object)
caldre_add_test(object_item_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/item_test.cpp ${CMAKE_CURRENT_LIST_DIR}/objtest.cpp
  LIBS caldre_object)
