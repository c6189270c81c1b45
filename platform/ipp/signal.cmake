# The signal family (src/signal_*.cpp) needs nothing beyond the C++ library.
