#include "logger.h"

#include <sys/time.h>
#include <windows.h>

#include <cstdio>

#include "platform_glue.h"

namespace caldre::host {

std::string FormatLogTimestamp(const std::tm& t, int ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%02d %02d:%02d:%02d.%03d", t.tm_mday, t.tm_mon + 1,
                t.tm_year % 100, t.tm_hour, t.tm_min, t.tm_sec, ms);
  return buf;
}

void EngineLogger::SetFilename(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  filename_ = path;
}

std::string EngineLogger::Filename() const {
  std::lock_guard<std::mutex> guard(lock_);
  return filename_;
}

namespace {

std::string IoErrorText(const std::string& what, const std::string& path, DWORD err) {
  return what + " \"" + path + "\" (error " + std::to_string(err) + ")";
}

}  // namespace

void EngineLogger::LogMessage(const std::string& message) {
  std::lock_guard<std::mutex> guard(lock_);
  if (filename_.empty()) return;
  std::u16string wide = Utf8ToUtf16(filename_);
  LPCWSTR path = wide.c_str();

  // A missing file (deleted while the host runs) is made again, with its folder.
  if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) {
    size_t slash = filename_.find_last_of('/');
    if (slash != std::string::npos && slash > 0) ForceFolder(filename_.substr(0, slash));
  }

  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm local{};
  time_t secs = tv.tv_sec;
  ::localtime_r(&secs, &local);
  std::string line = FormatLogTimestamp(local, static_cast<int>(tv.tv_usec / 1000));
  line += ": ";
  line += message;
  line += "\r\n";

  // Opened for appending and closed again for every line, so others may read,
  // copy or delete the file at any moment.
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw EngineError(IoErrorText("Cannot open log file", filename_, GetLastError()));
  DWORD written = 0;
  BOOL ok = WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  DWORD err = ok ? 0 : GetLastError();
  CloseHandle(file);
  if (!ok || written != line.size()) throw EngineError(IoErrorText("Cannot write log file", filename_, err));
}

void EngineLogger::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  if (filename_.empty()) return;
  std::u16string wide = Utf8ToUtf16(filename_);
  if (!DeleteFileW(wide.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
    throw EngineError(IoErrorText("Cannot delete log file", filename_, GetLastError()));
}

EngineLogger& Logger() {
  static EngineLogger logger;
  return logger;
}

void LogMessageNoThrow(const std::string& message) noexcept {
  try {
    Logger().LogMessage(message);
  } catch (...) {
  }
}

}  // namespace caldre::host
