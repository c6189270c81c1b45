// The StringCch*/StringCb* formatting functions live with the formatter in
// win32/text.h.
#pragma once

#include <windows.h>
