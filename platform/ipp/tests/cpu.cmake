caldre_add_test(ipp_cpu_test SOURCES cpu_test.cpp LIBS caldre_ipp)
