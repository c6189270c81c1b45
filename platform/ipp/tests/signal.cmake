# The signal primitives: what each computes, and every vector row equal to
# the scalar row at every level.
caldre_add_test(ipp_signal_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/signal_test.cpp ${CMAKE_CURRENT_LIST_DIR}/signal_resample_test.cpp
  LIBS caldre_ipp)
