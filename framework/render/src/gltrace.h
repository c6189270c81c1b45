// Internal: the renderer's diagnostic lines (OutputDebugString; written to
// standard error when CALDRE_DEBUG_OUTPUT is set).
#pragma once

#include <cstdarg>
#include <cstdio>

#include <windows.h>

namespace caldre::render {

// One line, printf-style, "\n" appended.
inline void GLTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void GLTrace(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (n < 0) return;
  if (n > static_cast<int>(sizeof line) - 2) n = static_cast<int>(sizeof line) - 2;
  line[n] = '\n';
  line[n + 1] = '\0';
  OutputDebugStringA(line);
}

}  // namespace caldre::render
