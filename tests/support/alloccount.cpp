#include "alloccount.h"

#include <cstdlib>
#include <new>

namespace {
thread_local caldre::test::AllocationCount t_count;

void* Take(std::size_t n) noexcept {
  ++t_count.calls;
  t_count.bytes += n;
  return std::malloc(n ? n : 1);
}
}  // namespace

namespace caldre::test {
AllocationCount ThreadAllocations() { return t_count; }
}  // namespace caldre::test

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
