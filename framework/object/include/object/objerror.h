// Result codes the object templates answer that the platform headers do
// not name (each defined only when the platform leaves it out).
#pragma once

#include <windows.h>

#ifndef ERROR_INVALID_INDEX
#define ERROR_INVALID_INDEX 1413L
#endif
#ifndef ERROR_PROCESS_ABORTED
#define ERROR_PROCESS_ABORTED 1067L
#endif
#ifndef CO_E_CLASS_CREATE_FAILED
#define CO_E_CLASS_CREATE_FAILED _HRESULT_TYPEDEF_(0x80080001L)
#endif

// The answer of the positioning command words after they positioned, and
// of a property hook that did not handle a property.
inline constexpr HRESULT kObjectPositioned = static_cast<HRESULT>(0x80040203L);
// The answer of "pause_last".
inline constexpr HRESULT kObjectPausedLast = static_cast<HRESULT>(0x00040268L);
