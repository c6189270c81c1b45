// Writing files named by properties and documents by one rule (safefile.h).
#include "proptree/safefile.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <win32/text.h>

namespace XMLParse {
namespace {

HRESULT ErrnoResult(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case EACCES:
    case EPERM:
    case ELOOP:
      return E_ACCESSDENIED;
    case ENOSPC:
      return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    default:
      return E_FAIL;
  }
}

bool HasDotDot(const std::string& p) {
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    if (p.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

// The path as UTF-8 when it satisfies the rule's text part.
HRESULT LocalPath(const OLECHAR* path, std::string& out) {
  if (!path || !*path) return E_INVALIDARG;
  std::u16string_view text(path);
  if (text.front() != u'/' || text.find(u'\\') != std::u16string_view::npos) return E_INVALIDARG;
  if (!caldre::Utf16ToUtf8Strict(text, out)) return E_INVALIDARG;
  if (out.find('\0') != std::string::npos || HasDotDot(out) || out.back() == '/') return E_INVALIDARG;
  return S_OK;
}

HRESULT CheckLocal(const std::string& p) {
  const size_t slash = p.rfind('/');
  const std::string folder = slash == 0 ? "/" : p.substr(0, slash);
  struct stat st{};
  if (stat(folder.c_str(), &st) != 0) return ErrnoResult(errno);
  if (!S_ISDIR(st.st_mode)) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  if (lstat(p.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return E_ACCESSDENIED;  // a link, a folder, a device
  } else if (errno != ENOENT) {
    return ErrnoResult(errno);
  }
  return S_OK;
}

// A new temporary file beside `p`, opened exclusively; its name in `temp`.
int TempOpen(const std::string& p, std::string& temp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".~%d.%d.tmp", static_cast<int>(getpid()), attempt);
    temp = p + suffix;
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Whether the regular file `p` holds exactly the bytes of the open file `fd`.
bool SameContent(const std::string& p, int fd, off_t size) {
  const int other = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (other < 0) return false;
  struct stat st{};
  bool same = fstat(other, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size;
  std::vector<uint8_t> a(1 << 16), b(1 << 16);
  off_t at = 0;
  while (same && at < size) {
    const ssize_t na = pread(fd, a.data(), a.size(), at);
    const ssize_t nb = pread(other, b.data(), b.size(), at);
    if (na <= 0 || na != nb || std::memcmp(a.data(), b.data(), static_cast<size_t>(na)) != 0) same = false;
    at += na > 0 ? na : 0;
  }
  close(other);
  return same;
}

}  // namespace

HRESULT SafeTargetCheck(const OLECHAR* path) {
  std::string p;
  const HRESULT hr = LocalPath(path, p);
  return FAILED(hr) ? hr : CheckLocal(p);
}

HRESULT SafeFileReplaceFrom(const OLECHAR* path, const std::function<size_t(uint8_t* buffer, size_t room)>& next,
                            bool durable) {
  std::string p;
  HRESULT hr = LocalPath(path, p);
  if (FAILED(hr)) return hr;
  hr = CheckLocal(p);
  if (FAILED(hr)) return hr;
  std::string temp;
  const int fd = TempOpen(p, temp);
  if (fd < 0) return ErrnoResult(errno);
  // Pieces of 256 KiB: few calls, and the buffer stays in the cache.
  std::vector<uint8_t> buffer(size_t{1} << 18);
  bool written = true;
  for (size_t n; written && (n = next(buffer.data(), buffer.size())) > 0;)
    written = WriteAll(fd, buffer.data(), std::min(n, buffer.size()));
  if (written && durable) written = fsync(fd) == 0;
  const int err = errno;
  close(fd);
  // rename() replaces the name itself: a link planted there meanwhile is
  // replaced, never followed.
  if (!written || rename(temp.c_str(), p.c_str()) != 0) {
    const int e = written ? errno : err;
    unlink(temp.c_str());
    return ErrnoResult(e);
  }
  return S_OK;
}

HRESULT SafeFileReplace(const OLECHAR* path, const void* data, size_t size) {
  const auto* at = static_cast<const uint8_t*>(data);
  return SafeFileReplaceFrom(
      path,
      [&](uint8_t* buffer, size_t room) {
        const size_t n = std::min(room, size);
        if (n) std::memcpy(buffer, at, n);
        at += n;
        size -= n;
        return n;
      },
      true);
}

HRESULT SafeFileCopyInto(const OLECHAR* source, const OLECHAR* document, CComBSTR& target) {
  if (!source || !*source || !document) return E_INVALIDARG;
  std::string doc;
  HRESULT hr = LocalPath(document, doc);
  if (FAILED(hr)) return hr;
  // The file-name part only: a name cannot climb out of the folder.
  std::u16string_view src(source);
  const size_t cut = src.find_last_of(u"/\\");
  std::string name;
  if (!caldre::Utf16ToUtf8Strict(cut == std::u16string_view::npos ? src : src.substr(cut + 1), name) ||
      name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos)
    return E_INVALIDARG;
  std::string from;
  if (!caldre::Utf16ToUtf8Strict(src, from) || from.find('\0') != std::string::npos) return E_INVALIDARG;
  const std::string folder = doc.substr(0, doc.rfind('/') + 1);
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ErrnoResult(errno);
  struct stat st{};
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return E_ACCESSDENIED;
  }
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  std::string temp;
  int out = -1;
  hr = S_OK;
  for (int n = 1; n < 10000 && SUCCEEDED(hr); ++n) {
    std::string candidate = folder + (n == 1 ? name : stem + " (" + std::to_string(n) + ")" + ext);
    if (candidate == doc) continue;  // never the document
    struct stat there{};
    if (lstat(candidate.c_str(), &there) == 0) {
      if (S_ISREG(there.st_mode) && SameContent(candidate, in, st.st_size)) {
        if (out >= 0) {
          close(out);
          unlink(temp.c_str());
        }
        close(in);
        target = caldre::Utf8ToUtf16(candidate).c_str();
        return S_OK;
      }
      continue;  // a different file, a link or a folder: the next name
    }
    if (out < 0) {
      out = TempOpen(folder + "." + name, temp);
      if (out < 0) {
        hr = ErrnoResult(errno);
        break;
      }
      std::vector<uint8_t> buffer(1 << 16);
      off_t at = 0;
      for (;;) {
        const ssize_t got = pread(in, buffer.data(), buffer.size(), at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 || (got > 0 && !WriteAll(out, buffer.data(), static_cast<size_t>(got)))) {
          hr = ErrnoResult(errno);
          break;
        }
        if (got == 0) break;
        at += got;
      }
      if (SUCCEEDED(hr) && fsync(out) != 0) hr = ErrnoResult(errno);
      if (FAILED(hr)) break;
    }
    // Only to a name that is still free: a file made there meanwhile stays.
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      close(out);
      close(in);
      target = caldre::Utf8ToUtf16(candidate).c_str();
      return S_OK;
    }
    if (errno != EEXIST) hr = ErrnoResult(errno);
  }
  if (out >= 0) {
    close(out);
    unlink(temp.c_str());
  }
  close(in);
  return FAILED(hr) ? hr : HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
}

}  // namespace XMLParse
