// Bytes asked of operator new by the calling thread while it counts: what a
// call copies besides the string it hands out. The replacement lives in the
// test program, and the modules it loads bind to it like the program's own
// code.
#pragma once

#include <cstddef>

namespace kxtest {
extern thread_local bool t_counting;
extern thread_local std::size_t t_counted;
}  // namespace kxtest
