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

// Full path of a module (null: the running program); empty when unknown.
std::u16string ModulePath(HMODULE module);

}  // namespace caldre::runtime::detail
