#include "family_helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace caldre::host {

bool FileOpensUnshared(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  // Linux has no sharing modes. A read lease stands in for "allow others only
  // to read": the kernel refuses it while any descriptor of any process has
  // the file open for writing. It is given back at once.
  bool unlocked = true;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  } else if (errno == EAGAIN || errno == EBUSY) {
    unlocked = false;
  }
  // Other errors (not the owner without the lease right, a file system
  // without leases): the file opened, which is all that can be known.
  ::close(fd);
  return unlocked;
}

bool IsFileUnlocked(const std::string& path, int tries, const std::function<void()>& pause) {
  for (int i = 0; i < tries; ++i) {
    if (FileOpensUnshared(path)) return true;
    if (pause) pause();
  }
  return false;
}

bool IsFileUnlocked(const std::string& path) {
  return IsFileUnlocked(path, 20, [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
}

std::string CallFileScript(std::string_view call, std::string_view item) {
  std::string escaped;
  escaped.reserve(item.size() + 8);
  for (size_t i = 0; i < item.size(); ++i) {
    const char c = item[i];
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '\'': escaped += "\\'"; break;
      case '"': escaped += "\\\""; break;
      case '`': escaped += "\\`"; break;
      case '$': escaped += "\\$"; break;
      case '\r': escaped += "\\r"; break;
      case '\n': escaped += "\\n"; break;
      default:
        // U+2028 and U+2029 (E2 80 A8/A9) end a line inside a script too.
        if (c == '\xE2' && i + 2 < item.size() && item[i + 1] == '\x80' && (item[i + 2] == '\xA8' || item[i + 2] == '\xA9')) {
          escaped += item[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          escaped += c;
        }
    }
  }
  std::string out;
  for (size_t start = 0;;) {
    const size_t mark = call.find("%60", start);
    for (char c : call.substr(start, mark == std::string_view::npos ? std::string_view::npos : mark - start)) {
      out += c;
      if (c == '\\') out += c;
    }
    if (mark == std::string_view::npos) return out;
    out += escaped;
    start = mark + 3;
  }
}

K_DATETIME DateTimeToKDateTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  sys_days day = floor<days>(time);
  year_month_day ymd(day);
  hh_mm_ss<seconds> hms(floor<seconds>(time - day));
  K_DATETIME out{};
  out.nYear = static_cast<int>(ymd.year());
  out.nMonth = static_cast<int>(static_cast<unsigned>(ymd.month()));
  out.nDay = static_cast<int>(static_cast<unsigned>(ymd.day()));
  out.nHour = static_cast<int>(hms.hours().count());
  out.nMinute = static_cast<int>(hms.minutes().count());
  out.nSecond = static_cast<int>(hms.seconds().count());
  out.nMilliseconds = 0;
  return out;
}

}  // namespace caldre::host
