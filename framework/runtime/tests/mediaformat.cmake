caldre_add_test(runtime_mediaformat_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mediaformat_test.cpp
  LIBS caldre_runtime caldre_dshow_headers)
