// Text conversion between wide text and 8-bit text of a code page, into
// caller buffers.
#pragma once

#include <windows.h>

// The code page in which wide text becomes 8-bit text for the system's
// narrow interfaces: the thread's ANSI code page (CP_THREAD_ACP).
UINT AnsiCodePageGet();

// Converts terminated wide text into `buffer` (`size` bytes, terminator
// included) in the given code page. Returns the buffer, or null when the
// text is null, the size is not above 0, the code page is unknown or the text
// does not fit (the buffer then holds the empty text).
char* WideToNarrowHelper(char* buffer, const OLECHAR* wide, int size, UINT codePage);

// The opposite direction: terminated 8-bit text of a code page into `buffer`
// (`size` wide characters, terminator included); null on the same failures.
OLECHAR* AnsiToWide(OLECHAR* buffer, const char* text, int size, UINT codePage);
