// What operator new gave the calling thread: a test program that adds
// alloccount.cpp to its sources replaces every operator new and delete
// without alignment (malloc and free, so each allocation and its release
// meet the same pair, with or without the sanitizers' own forms beside
// them) and counts per thread. The modules such a program loads bind to the
// replacement like the program's own code. Not part of the support library:
// only the programs that count replace the allocator.
#pragma once

#include <cstddef>

namespace caldre::test {

struct AllocationCount {
  long calls = 0;
  std::size_t bytes = 0;
};

// The calling thread's allocations since it started.
AllocationCount ThreadAllocations();

}  // namespace caldre::test
