# Connection points, the event queue and its deliverer.
caldre_add_test(object_events_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/events_test.cpp ${CMAKE_CURRENT_LIST_DIR}/objtest.cpp
  LIBS caldre_object
  LABELS threading)
