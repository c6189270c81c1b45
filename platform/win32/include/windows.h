// The Win32 subset this system runs on. Engine code includes <windows.h> as it
// would on Windows; each service lives in its own header under win32/.
#pragma once

#include "win32/base.h"
#include "winerror.h"
#include "win32/handles.h"
#if __has_include("win32/error.h")
#include "win32/error.h"
#endif
#if __has_include("win32/synch.h")
#include "win32/synch.h"
#endif
#if __has_include("win32/thread.h")
#include "win32/thread.h"
#endif
#if __has_include("win32/time.h")
#include "win32/time.h"
#endif
#if __has_include("win32/message.h")
#include "win32/message.h"
#endif
#if __has_include("win32/text.h")
#include "win32/text.h"
#endif
#if __has_include("win32/module.h")
#include "win32/module.h"
#endif
#if __has_include("win32/file.h")
#include "win32/file.h"
#endif
#if __has_include("win32/registry.h")
#include "win32/registry.h"
#endif
#if __has_include("win32/process.h")
#include "win32/process.h"
#endif
#if __has_include("win32/memory.h")
#include "win32/memory.h"
#endif
#if __has_include("win32/shell.h")
#include "win32/shell.h"
#endif
#if __has_include("win32/resource.h")
#include "win32/resource.h"
#endif
// Activation contexts belong to the COM layer (platform/com), which provides
// this header to the code that links it.
#if __has_include("win32/actctx.h")
#include "win32/actctx.h"
#endif
