#include "alloc_count.h"

#include <cstdlib>
#include <new>

namespace kxtest {
thread_local bool t_counting = false;
thread_local std::size_t t_counted = 0;
}  // namespace kxtest

void* operator new(std::size_t n) {
  if (kxtest::t_counting) kxtest::t_counted += n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
