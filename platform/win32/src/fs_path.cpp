#include "fs_path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <windows.h>

#include "nametext.h"

namespace caldre::win32::fspath {

DWORD ToPosix(LPCWSTR path, std::string* out) {
  size_t n = nametext::Length(path);
  if (n == 0) return ERROR_PATH_NOT_FOUND;
  std::u16string_view view(path, n);
  if (view.substr(0, 4) == u"\\\\?\\") view.remove_prefix(4);
  std::string s = nametext::ToUtf8(view);
  for (char& c : s)
    if (c == '\\') c = '/';
  *out = std::move(s);
  return ERROR_SUCCESS;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string Parent(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t cut = path.rfind('/', end - 1);
  if (cut == std::string::npos) return ".";
  size_t keep = cut;
  while (keep > 0 && path[keep - 1] == '/') --keep;
  return keep == 0 ? "/" : path.substr(0, keep);
}

std::string Leaf(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t cut = path.rfind('/', end - 1);
  size_t start = cut == std::string::npos ? 0 : cut + 1;
  return path.substr(start, end - start);
}

namespace {

bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The entry of `dir` whose name matches `name` without regard to case.
bool FindNoCase(const std::string& dir, const std::string& name, std::string* found) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return false;
  const std::string want = nametext::FoldKey(nametext::FromUtf8(name));
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    if (nametext::FoldKey(nametext::FromUtf8(entry)) != want) continue;
    if (!any || entry < *found) *found = entry;
    any = true;
  }
  ::closedir(d);
  return any;
}

}  // namespace

std::string ResolveCase(const std::string& path) {
  if (path.empty() || Exists(path)) return path;
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t cut = path.find('/', pos);
    if (cut == std::string::npos) cut = path.size();
    if (cut > pos) parts.push_back(path.substr(pos, cut - pos));
    pos = cut + 1;
  }
  std::string cur = path[0] == '/' ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    std::string next = cur.empty() ? part : Join(cur, part);
    if (part == "." || part == ".." || Exists(next)) {
      cur = next;
      continue;
    }
    std::string match;
    if (!FindNoCase(cur, part, &match)) {
      // Nothing matches: keep the rest as given.
      for (size_t j = i; j < parts.size(); ++j) cur = cur.empty() ? parts[j] : Join(cur, parts[j]);
      break;
    }
    cur = cur.empty() ? match : Join(cur, match);
  }
  if (path.back() == '/' && !cur.empty() && cur.back() != '/') cur += '/';
  return cur;
}

DWORD ErrorFor(int err, const std::string& path) {
  if (err == ENOENT) {
    struct stat st;
    std::string parent = Parent(path);
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  }
  if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
  return caldre::win32::Win32ErrorFromErrno(err);
}

DWORD MakeDirs(const std::string& path, mode_t mode) {
  std::string target = ResolveCase(path);
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
  std::string parent = Parent(target);
  if (parent != target && parent != "." && parent != "/") {
    DWORD err = MakeDirs(parent, mode);
    if (err != ERROR_SUCCESS && err != ERROR_ALREADY_EXISTS) return err == ERROR_FILE_EXISTS ? ERROR_PATH_NOT_FOUND : err;
  }
  if (::mkdir(target.c_str(), mode) != 0) {
    if (errno == EEXIST) return ERROR_ALREADY_EXISTS;
    return ErrorFor(errno, target);
  }
  return ERROR_SUCCESS;
}

bool IsReadOnly(const struct stat& st) { return (st.st_mode & 0222) == 0; }

DWORD Attributes(const struct stat& st, const std::string& name) {
  DWORD a = 0;
  if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  if (IsReadOnly(st)) a |= FILE_ATTRIBUTE_READONLY;
  if (name.size() > 1 && name[0] == '.' && name != "..") a |= FILE_ATTRIBUTE_HIDDEN;
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

uint64_t FileTimeOf(const struct timespec& ts) {
  int64_t t = (static_cast<int64_t>(ts.tv_sec) + 11644473600LL) * 10000000LL + ts.tv_nsec / 100;
  return t < 0 ? 0 : static_cast<uint64_t>(t);
}

std::u16string ToWide(const std::string& s) { return nametext::FromUtf8(s); }

DWORD PutString(const std::u16string& text, DWORD nBuffer, LPWSTR buf) {
  if (!buf || nBuffer < text.size() + 1) return static_cast<DWORD>(text.size() + 1);
  std::memcpy(buf, text.data(), text.size() * sizeof(char16_t));
  buf[text.size()] = u'\0';
  return static_cast<DWORD>(text.size());
}

}  // namespace caldre::win32::fspath
