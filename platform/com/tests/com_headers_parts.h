// What the two include-order units of com_headers_test report.
#pragma once

#include <cstddef>

struct HeaderProbe {
  int lockExclusive;     // LOCKTYPE
  long varcmpEqual;      // VARCMP_EQ
  unsigned long rotKeepAlive;
  std::size_t avProps;   // sizeof(K_AV_PROPS)
  std::size_t statstg;   // sizeof(STATSTG)
  int openFlags;         // O_RDWR | O_CREAT from <fcntl.h>
  bool iidStream;        // __uuidof(IStream) is IID_IStream
};

// Built with the system's headers before ours, and after them.
HeaderProbe ProbeSystemHeadersFirst();
HeaderProbe ProbeSystemHeadersLast();
