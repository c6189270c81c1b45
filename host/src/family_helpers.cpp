#include "family_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "cmdline.h"
#include "errors.h"
#include "framework_binding.h"

namespace caldre::host {

using namespace std::chrono_literals;

bool FileOpensUnshared(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Only a regular file is a media file that someone may be writing.
    ::close(fd);
    return false;
  }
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

bool IsFileUnlocked(const std::string& path, const Pause& pause) {
  for (int i = 0; i < 20; ++i) {
    if (FileOpensUnshared(path)) return true;
    if (!pause(200ms)) return false;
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
  return UnixTimeToKDateTime(std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count());
}

K_DATETIME UnixTimeToKDateTime(int64_t unixSeconds) {
  using namespace std::chrono;
  const sys_seconds time{seconds(unixSeconds)};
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


bool ParseInt64Decimal(const std::string& text, int64_t* out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i >= text.size()) return false;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    if (value > (UINT64_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > static_cast<uint64_t>(INT64_MAX) + (negative ? 1u : 0u)) return false;
  }
  *out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return true;
}

std::string LogSafeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// ---------------------------------------------------------------- files

bool WaitForFile(const std::string& path, const Pause& pause, int tries) {
  for (int i = 0; i < tries; ++i) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (!pause(200ms)) return false;
  }
  return false;
}

namespace {

bool EndsWithNoCase(std::string_view text, std::string_view end) {
  if (text.size() < end.size()) return false;
  for (size_t i = 0; i < end.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[text.size() - end.size() + i])) != end[i]) return false;
  return true;
}

std::string_view ExtensionOf(std::string_view path) {
  for (std::string_view e : {".png", ".jpg", ".jpeg", ".bmp"})
    if (EndsWithNoCase(path, e)) return path.substr(path.size() - e.size());
  return {};
}

}  // namespace

std::string SaveFramePathProblem(const std::string& path) {
  if (path.empty() || path[0] != '/') return "not an absolute path";
  if (path.find("//") != std::string::npos || path.find('\\') != std::string::npos || path.find("://") != std::string::npos)
    return "not a local path";
  for (const std::string& part : SplitText(path, "/"))
    if (part == "..") return "holds \"..\"";
  const size_t slash = path.rfind('/');
  const std::string name = path.substr(slash + 1);
  if (ExtensionOf(name).empty() || ExtensionOf(name).size() == name.size())
    return "does not end .png, .jpg, .jpeg or .bmp";
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "its folder does not exist";
  return {};
}

bool SaveFrameFile(const std::string& path, const std::function<HRESULT(const std::string& temporary)>& save,
                   const Pause& pause) {
  if (!SaveFramePathProblem(path).empty()) return false;
  const size_t slash = path.rfind('/');
  const std::string folder = path.substr(0, slash + 1);
  const std::string extension(ExtensionOf(path));
  // A name nobody else uses: an old file never passes the wait, and the
  // path itself is written only by the rename.
  static std::mt19937_64 random{std::random_device{}()};
  static std::mutex randomLock;
  std::string temporary;
  {
    std::lock_guard guard(randomLock);
    char buf[40];
    std::snprintf(buf, sizeof buf, ".frame-%016llx", static_cast<unsigned long long>(random()));
    temporary = folder + buf + extension;
  }
  if (FAILED(save(temporary))) {
    ::unlink(temporary.c_str());
    return false;
  }
  if (!WaitForFile(temporary, pause)) {
    ::unlink(temporary.c_str());
    return false;
  }
  // rename() replaces whatever stands at the path, a symbolic link
  // included, and never follows it.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- lists

std::vector<int32_t> ParseIdList(const std::string& text) {
  std::vector<int32_t> ids;
  for (const std::string& part : SplitText(text, "-")) {
    int32_t id = 0;
    if (!ParseInt32(part, &id)) throw EngineError("\"IDs\" part \"" + LogSafeText(part) + "\" is not an ID");
    ids.push_back(id);
  }
  return ids;
}

void SetListReply(Reply& reply, const std::vector<std::string>& lines) {
  reply.Set(600, std::to_string(lines.size()));
  for (const std::string& line : lines) reply.Add(line);
}

CComPtr<IKItem> ItemAt(IKPlaylist* playlist, int32_t index, std::string* path) {
  // A client's index is 0-based: the playlist's own -1 (the current item)
  // and -2 (the next) are not for a TargetID that was absent or mistyped.
  if (index < 0) throw EngineError("No Playlist Item with that TargetID");
  CComPtr<IKItem> item;
  CComBSTR itemPath;
  DOUBLE offset = 0;
  HRESULT hr = playlist->PlaylistGetByIndex(index, &offset, &itemPath, &item);
  if (!item) throw EngineError("No Playlist Item with that TargetID");
  CheckResult(hr, "PlaylistGetByIndex");
  if (path) *path = Utf8FromBstr(itemPath);
  return item;
}

std::string LevelsText(int32_t id, const K_AUDIO_LOUDNESS* levels) {
  const std::string n = std::to_string(id);
  const int channels = levels ? levels->nValidChannels : 0;
  std::string out;
  for (int c = 0; c < 2; ++c) {
    const std::string key = n + "-" + std::to_string(c) + "=";
    const bool valid = c < channels && levels->arrRMS[c] > -120.0f && levels->arrRMS[c] < 100.0f;
    if (valid) {
      out += " In" + key + FormatFloat(levels->arrRMS[c]) + " Out" + key + FormatFloat(levels->arrVUMeter[c]) +
             " Peak" + key + FormatFloat(levels->arrVUPeaks[c]);
    } else {
      out += " In" + key + "-120 Out" + key + "-120 Peak" + key + "-120";
    }
  }
  return out;
}

void FinishLevelsText(std::string& text) {
  for (size_t at = text.find("INF"); at != std::string::npos; at = text.find("INF", at + 3)) text.replace(at, 3, "120");
}

// ---------------------------------------------------------------- formats

int32_t FindFormat(int32_t count, const std::function<bool(int32_t index)>& matches) {
  for (int32_t i = 0; i < count; ++i)
    if (matches(i)) return i + 1;
  return 0;
}

namespace {

// One entry of a format list by index: zeroed first, refused outside the
// list (S_FALSE), nothing written back by a refused read.
template <class Props>
void ReadFormat(HRESULT (STDMETHODCALLTYPE IKFormat::*read)(eKFormatType, INT, Props*, BSTR*), const char* call,
                IKFormat* format, eKFormatType type, int32_t index, Props* props, CComBSTR* name) {
  Props entry{};
  CComBSTR entryName;
  HRESULT hr = (format->*read)(type, index, &entry, &entryName);
  CheckResult(hr, call);
  if (hr == S_FALSE) throw EngineError("No format with that TargetID");
  *props = entry;
  if (name) *name = std::move(entryName);
}

}  // namespace

void ReadVideoFormat(IKFormat* format, eKFormatType type, int32_t index, K_VID_PROPS* props, CComBSTR* name) {
  ReadFormat(&IKFormat::FormatVideoGetByIndex, "FormatVideoGetByIndex", format, type, index, props, name);
}

void ReadAudioFormat(IKFormat* format, eKFormatType type, int32_t index, K_AUD_PROPS* props, CComBSTR* name) {
  ReadFormat(&IKFormat::FormatAudioGetByIndex, "FormatAudioGetByIndex", format, type, index, props, name);
}

bool ApplyColorSpace(std::string_view name, ColorSpaceSet set, eKXCC* fcc) {
  struct Entry {
    const char* name;
    eKXCC fcc;
  };
  // The first eleven are the set of the mixer and renderer commands.
  static constexpr Entry kNames[] = {
      {"RGB32", eKXCC_RGB32}, {"RGB24", eKXCC_RGB24}, {"RGB8", eKXCC_RGB8}, {"ARGB32", eKXCC_ARGB32},
      {"HDYC", eKXCC_HDYC},   {"UYVY", eKXCC_UYVY},   {"YVYU", eKXCC_YVYU}, {"YUY2", eKXCC_YUY2},
      {"YV12", eKXCC_YV12},   {"I420", eKXCC_I420},   {"NV12", eKXCC_NV12}, {"r210", eKXCC_r210},
      {"v210", eKXCC_v210},   {"MJPG", eKXCC_MJPG},
  };
  const size_t count = set == ColorSpaceSet::kFull ? 14 : 11;
  for (size_t i = 0; i < count; ++i)
    if (name == kNames[i].name) {
      *fcc = kNames[i].fcc;
      return true;
    }
  return false;
}

// ---------------------------------------------------------------- preview

std::string PreviewCropText(const std::string& left, const std::string& top, const std::string& right,
                            const std::string& bottom) {
  return left + "%," + top + "%," + right + "%," + bottom + "%";
}

std::vector<std::string> DeviceListNames(std::string_view list) {
  std::vector<std::string> names = SplitText(list, ",");
  for (std::string& n : names) {
    size_t b = 0, e = n.size();
    while (b < e && static_cast<unsigned char>(n[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(n[e - 1]) <= ' ') --e;
    n = n.substr(b, e - b);
  }
  return names;
}

// ---------------------------------------------------------------- devices and formats by list

std::vector<std::string> DeviceEntryNames(IKDevice* device, const std::string& kind) {
  CComBSTR kindText = BstrFromUtf8(kind);
  INT n = 0;
  CheckResult(device->DeviceGetCount(0, kindText, &n), "DeviceGetCount");
  std::vector<std::string> names;
  for (INT i = 0; i < n; ++i) {
    CComBSTR name, description;
    if (device->DeviceGetByIndex(0, kindText, i, &name, &description) != S_OK) continue;
    names.push_back(Utf8FromBstr(name));
  }
  return names;
}

INT DeviceEntryCount(IKDevice* device, const std::string& kind) {
  INT n = 0;
  CheckResult(device->DeviceGetCount(0, BstrFromUtf8(kind), &n), "DeviceGetCount");
  return n;
}

CComBSTR DeviceEntryName(IKDevice* device, const std::string& kind, int32_t index) {
  CComBSTR name, description;
  if (device->DeviceGetByIndex(0, BstrFromUtf8(kind), index, &name, &description) != S_OK) return CComBSTR(u"");
  return name ? name : CComBSTR(u"");
}

void ChooseDevice(IKDevice* device, const std::string& kind, BSTR name) {
  CheckResult(device->DeviceSet(BstrFromUtf8(kind), name, CComBSTR(u"")), "DeviceSet");
}

INT VideoFormatCount(IKFormat* format, eKFormatType type) {
  INT n = 0;
  CheckResult(format->FormatVideoGetCount(type, &n), "FormatVideoGetCount");
  return n;
}

INT AudioFormatCount(IKFormat* format, eKFormatType type) {
  INT n = 0;
  CheckResult(format->FormatAudioGetCount(type, &n), "FormatAudioGetCount");
  return n;
}

std::vector<std::string> VideoFormatNames(IKFormat* format, eKFormatType type) {
  const INT n = VideoFormatCount(format, type);
  std::vector<std::string> names;
  for (INT i = 0; i < n; ++i) {
    K_VID_PROPS props{};
    CComBSTR name;
    if (format->FormatVideoGetByIndex(type, i, &props, &name) != S_OK) continue;
    names.push_back(Utf8FromBstr(name));
  }
  return names;
}

std::vector<std::string> AudioFormatNames(IKFormat* format, eKFormatType type) {
  const INT n = AudioFormatCount(format, type);
  std::vector<std::string> names;
  for (INT i = 0; i < n; ++i) {
    K_AUD_PROPS props{};
    CComBSTR name;
    if (format->FormatAudioGetByIndex(type, i, &props, &name) != S_OK) continue;
    names.push_back(Utf8FromBstr(name));
  }
  return names;
}

VideoFilters ReadVideoFilters(const EngineRequest& q) {
  VideoFilters f;
  f.width = q.GetParamInteger("VideoWidth");
  f.height = q.GetParamInteger("VideoHeight");
  f.aspectX = q.GetParamInteger("VideoAspectX");
  f.aspectY = q.GetParamInteger("VideoAspectY");
  f.interlace = q.GetParamInteger("VideoInterlace");
  f.rate = q.GetParamFloat("VideoFrameRate");
  return f;
}

bool VideoFormatMatches(const K_VID_PROPS& p, const VideoFilters& f) {
  return FilterHolds(f.width, p.nWidth) && FilterHolds(f.height, p.nHeight) && FilterHolds(f.aspectX, p.nAspectX) &&
         FilterHolds(f.aspectY, p.nAspectY) && FilterHolds(f.interlace, static_cast<int32_t>(p.eInterlace)) &&
         (f.rate == -1 || std::trunc(p.dblRate) == std::trunc(f.rate));
}

int32_t FindVideoFormat(IKFormat* format, eKFormatType type, const VideoFilters& filters) {
  return FindFormat(VideoFormatCount(format, type), [&](int32_t i) {
    K_VID_PROPS p{};
    CComBSTR name;
    if (format->FormatVideoGetByIndex(type, i, &p, &name) != S_OK) return false;
    return VideoFormatMatches(p, filters);
  });
}

std::string VideoPropsText(const K_VID_PROPS& p) {
  return " VideoWidth=" + std::to_string(p.nWidth) + " VideoHeight=" + std::to_string(p.nHeight) +
         " VideoFrameRate=" + FormatFloat(p.dblRate) + " VideoAspectX=" + std::to_string(p.nAspectX) +
         " VideoAspectY=" + std::to_string(p.nAspectY) +
         " VideoInterlace=" + std::to_string(static_cast<uint32_t>(p.eInterlace)) +
         " VideoScaleType=" + std::to_string(static_cast<uint32_t>(p.eScaleType));
}

// ---------------------------------------------------------------- previews of objects

void SetPreviewWindow(IKPreview* preview, int32_t window) {
  const LONGLONG handle = window;  // widened with its sign: X window ids fit in 31 bits
  CheckResult(preview->PreviewWindowSet(CComBSTR(u""), handle), "PreviewWindowSet");
}

void EnablePreview(IKPreview* preview, int32_t audio, int32_t video) {
  CheckResult(preview->PreviewEnable(CComBSTR(u""), audio, video), "PreviewEnable");
}

void SetPreviewCursor(IKPreview* preview, bool arrow) {
  CheckResult(preview->PreviewSetCursor(CComBSTR(u""), arrow ? eKCT_ARROW : eKCT_NOCURSOR), "PreviewSetCursor");
}

}  // namespace caldre::host
