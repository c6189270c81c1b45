# The parts of frame-level objects: IKXObject over the event part, registry
# defaults, IKPlugin forwarded to a frame processor.
caldre_add_test(object_kxobject_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kxobject_test.cpp ${CMAKE_CURRENT_LIST_DIR}/objtest.cpp
  LIBS caldre_object)
