# The bases (headers only): media types, the allocator and samples, the
# enumerator template.
caldre_add_test(dshow_base_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/base_test.cpp
  LIBS caldre_dshow_headers
  LABELS threading)
