// The property methods answering E_NOTIMPL for test classes that implement
// only the ones they need (the framework's PropsNotImplemented).
#pragma once

#include <typelib/propsnotimpl.h>

namespace caldre::test {
using ::PropsNotImplemented;
}  // namespace caldre::test
