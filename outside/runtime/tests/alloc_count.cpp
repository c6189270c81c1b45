#include "alloc_count.h"

#include <cstdlib>
#include <new>

namespace kxtest {
thread_local bool t_counting = false;
thread_local std::size_t t_counted = 0;
}  // namespace kxtest

// Every form without alignment is replaced, so that each allocation and its
// release meet the same pair (malloc and free), with or without the
// sanitizers' own forms beside them.
namespace {
void* Take(std::size_t n) noexcept {
  if (kxtest::t_counting) kxtest::t_counted += n;
  return std::malloc(n ? n : 1);
}
}  // namespace

void* operator new(std::size_t n) {
  if (void* p = Take(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = Take(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Take(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Take(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
