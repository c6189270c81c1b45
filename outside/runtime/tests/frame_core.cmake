caldre_add_test(kxruntime_frame_core_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_core_test.cpp
  LIBS caldre_kxframe)
caldre_add_test(kxruntime_frame_threads_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_threads_test.cpp
  LIBS caldre_kxframe
  LABELS threading)
