# The property part, routing and the property helpers.
caldre_add_test(object_props_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/props_test.cpp ${CMAKE_CURRENT_LIST_DIR}/objtest.cpp
  LIBS caldre_object
  LABELS threading)
# The same templates in a process that has no runtime object.
caldre_add_test(object_noruntime_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/noruntime_test.cpp ${CMAKE_CURRENT_LIST_DIR}/objtest.cpp
  LIBS caldre_object)
# The property bag of filters and image transforms.
caldre_add_test(object_propertybag_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/propertybag_test.cpp
  LIBS caldre_object)
