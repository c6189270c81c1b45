// The last-scene path and the safe writing of client-named local files.
#include "composer/lastscene.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atlbase.h>
#include <runtime/paths.h>
#include <win32/text.h>

namespace composer {

namespace {

constexpr size_t kPathLimit = 2600;

HRESULT ErrnoResult(int error) { return HRESULT_FROM_WIN32(error == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT); }

}  // namespace

std::u16string LastScenePathResolve(const OLECHAR* path) {
  if (!path || !*path) return {};
  CComBSTR resolved(path);
  if (!PathResolveFromModule(resolved, 0) || !resolved.m_str) return {};
  return std::u16string(resolved.m_str, resolved.Length());
}

HRESULT LocalFilePathCheck(const std::u16string& path, std::string* local) {
  if (path.empty() || path.size() > kPathLimit || path.front() != u'/' ||
      path.find(u'\0') != std::u16string::npos)
    return E_INVALIDARG;
  std::u16string p = path;
  for (OLECHAR& c : p)
    if (c == u'\\') c = u'/';
  // No "." or ".." segment, no empty file name.
  size_t at = 1;
  while (at <= p.size()) {
    size_t end = p.find(u'/', at);
    if (end == std::u16string::npos) end = p.size();
    const std::u16string_view segment(p.data() + at, end - at);
    if (segment == u"." || segment == u"..") return E_INVALIDARG;
    if (end == p.size() && segment.empty()) return E_INVALIDARG;
    at = end + 1;
  }
  std::string utf8;
  if (!caldre::Utf16ToUtf8Strict(p, utf8)) return E_INVALIDARG;
  const std::string folder = utf8.substr(0, utf8.rfind('/') + 1);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  if (::lstat(utf8.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  if (local) *local = std::move(utf8);
  return S_OK;
}

HRESULT FileReplaceWrite(const std::u16string& path, const void* data, size_t size) {
  std::string local;
  const HRESULT check = LocalFilePathCheck(path, &local);
  if (FAILED(check)) {
    OLECHAR text[96];
    ::swprintf(text, 96, u"FileReplaceWrite: path refused (0x%08X)\n", static_cast<unsigned>(check));
    OutputDebugStringW(text);
    return check;
  }
  std::string temp = local + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoResult(errno);
  const char* bytes = static_cast<const char*>(data);
  size_t left = size;
  int error = 0;
  while (left > 0) {
    const ssize_t n = ::write(fd, bytes, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    bytes += n;
    left -= static_cast<size_t>(n);
  }
  if (!error && ::fsync(fd) != 0) error = errno;
  ::fchmod(fd, 0644);
  if (::close(fd) != 0 && !error) error = errno;
  // The target may have become a link or a folder since the check: rename
  // replaces a link itself, never what it points at; a folder fails.
  if (!error && ::rename(temp.c_str(), local.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temp.c_str());
    return ErrnoResult(error);
  }
  return S_OK;
}

}  // namespace composer
