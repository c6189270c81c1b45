// Text conversion between wide text and 8-bit code pages.
#include "runtime/codepage.h"

UINT AnsiCodePageGet() { return CP_THREAD_ACP; }

char* WideToNarrowHelper(char* buffer, const OLECHAR* wide, int size, UINT codePage) {
  if (!buffer || size <= 0) return nullptr;
  buffer[0] = 0;
  if (!wide) return nullptr;
  if (WideCharToMultiByte(codePage, 0, wide, -1, buffer, size, nullptr, nullptr) == 0) {
    buffer[0] = 0;
    return nullptr;
  }
  return buffer;
}

OLECHAR* AnsiToWide(OLECHAR* buffer, const char* text, int size, UINT codePage) {
  if (!buffer || size <= 0) return nullptr;
  buffer[0] = 0;
  if (!text) return nullptr;
  if (MultiByteToWideChar(codePage, 0, text, -1, buffer, size) == 0) {
    buffer[0] = 0;
    return nullptr;
  }
  return buffer;
}
