// Path operations shared inside the runtime library.
#pragma once

#include <cstddef>
#include <string>

#include <windows.h>

namespace caldre::runtime::detail {

// Finds the scheme of a URL ("scheme://rest"): the scheme's length and the
// rest after the two slashes. With a non-empty `expected`, the scheme must
// equal it ignoring case.
bool UrlSchemeLocate(const OLECHAR* text, const OLECHAR* expected, size_t* schemeLength, const OLECHAR** rest);

// Resolves `relative` against the file path `base`; false when nothing
// results.
bool PathJoinCore(const OLECHAR* base, const OLECHAR* relative, std::u16string& out);

// Full path of the module that holds the given file name from the loader
// (the program itself is found through /proc/self/exe).
std::u16string ModulePathWide(const char* loaderName, const void* base);
// Full path of the running program.
std::u16string ExecutablePathWide();

}  // namespace caldre::runtime::detail
