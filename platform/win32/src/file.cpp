// File handles, folders and paths (see win32/file.h and docs/files.md).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <windows.h>

#include "fs_path.h"
#include "kobject.h"
#include "nametext.h"

namespace caldre::win32 {
namespace {

using namespace fspath;

class FileObject final : public KernelObject {
 public:
  FileObject(int fd, bool canRead, bool canWrite, bool isDir, std::string path, bool deleteOnClose)
      : KernelObject(ObjectKind::File),
        fd(fd),
        canRead(canRead),
        canWrite(canWrite),
        isDir(isDir),
        path_(std::move(path)),
        deleteOnClose_(deleteOnClose) {}
  ~FileObject() override {
    ::close(fd);
    if (deleteOnClose_) ::unlink(path_.c_str());
  }
  const int fd;
  const bool canRead;
  const bool canWrite;
  const bool isDir;

 private:
  std::string path_;
  bool deleteOnClose_;
};

class FindObject final : public KernelObject {
 public:
  FindObject() : KernelObject(ObjectKind::FindFile) {}
  std::mutex mu;
  std::vector<WIN32_FIND_DATAW> entries;
  size_t next = 0;
};

BOOL Fail(DWORD err) {
  SetLastError(err);
  return FALSE;
}

HANDLE FailHandle(DWORD err) {
  SetLastError(err);
  return INVALID_HANDLE_VALUE;
}

std::shared_ptr<FileObject> LookupFile(HANDLE h) { return LookupHandleAs<FileObject>(h, ObjectKind::File); }

// What Windows reports for an entry: attributes, size and times.
struct EntryInfo {
  DWORD attributes = 0;
  uint64_t size = 0;
  uint64_t created = 0, accessed = 0, written = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
};

// Follows symbolic links; a dangling link is reported as itself.
bool Inspect(const std::string& path, EntryInfo* out, int* err) {
  struct statx sx;
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0 &&
      ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    *err = errno;
    return false;
  }
  struct stat st {};
  st.st_mode = sx.stx_mode;
  const std::string leaf = Leaf(path);
  out->attributes = Attributes(st, leaf);
  if (S_ISLNK(sx.stx_mode)) out->attributes = (out->attributes & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_REPARSE_POINT;
  out->size = S_ISDIR(sx.stx_mode) ? 0 : sx.stx_size;
  auto ft = [](const struct statx_timestamp& t) {
    struct timespec ts;
    ts.tv_sec = t.tv_sec;
    ts.tv_nsec = t.tv_nsec;
    return FileTimeOf(ts);
  };
  out->written = ft(sx.stx_mtime);
  out->accessed = ft(sx.stx_atime);
  out->created = (sx.stx_mask & STATX_BTIME) ? ft(sx.stx_btime) : out->written;
  out->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out->ino = sx.stx_ino;
  out->mode = sx.stx_mode;
  return true;
}

// Windows device and network names have no counterpart here: "\\.\pipe\x"
// names a pipe server (none exists), "\\server\share" a network share.
DWORD CheckSpecialPath(LPCWSTR name) {
  if (!name || name[0] != u'\\' || name[1] != u'\\') return ERROR_SUCCESS;
  if (name[2] == u'?' && name[3] == u'\\') return ERROR_SUCCESS;
  if (name[2] == u'.' && (name[3] == u'\\' || name[3] == u'/')) return ERROR_FILE_NOT_FOUND;
  return ERROR_BAD_NETPATH;
}

DWORD PathArg(LPCWSTR name, std::string* out) {
  DWORD err = CheckSpecialPath(name);
  if (err != ERROR_SUCCESS) return err;
  return ToPosix(name, out);
}

// Reads or writes until done, the end of the file or an error.
template <class Op>
size_t Transfer(Op op, size_t n, int* err) {
  size_t done = 0;
  *err = 0;
  while (done < n) {
    size_t chunk = std::min<size_t>(n - done, 1u << 30);
    ssize_t r = op(done, chunk);
    if (r < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      break;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

uint64_t OverlappedOffset(const OVERLAPPED* ov) { return (static_cast<uint64_t>(ov->OffsetHigh) << 32) | ov->Offset; }

bool SameEntry(const EntryInfo& a, const EntryInfo& b) { return a.dev == b.dev && a.ino == b.ino; }

// Copies a file through a temporary file in the target folder that is
// renamed over the target at the end, so the target is never half written.
DWORD CopyPosix(const std::string& src, const std::string& dst, bool failIfExists) {
  EntryInfo si, di;
  int err = 0;
  if (!Inspect(src, &si, &err)) return ErrorFor(err, src);
  if (si.attributes & FILE_ATTRIBUTE_DIRECTORY) return ERROR_ACCESS_DENIED;
  if (Inspect(dst, &di, &err)) {
    if (SameEntry(si, di)) return ERROR_SHARING_VIOLATION;
    if (failIfExists) return ERROR_FILE_EXISTS;
    if (di.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) return ERROR_ACCESS_DENIED;
  }
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ErrorFor(errno, src);
  std::string tmp = Join(Parent(dst), "." + Leaf(dst) + ".copy-XXXXXX");
  int out = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) {
    DWORD e = ErrorFor(errno, dst);
    ::close(in);
    return e;
  }
  DWORD result = ERROR_SUCCESS;
  bool plain = false;
  for (;;) {
    ssize_t r = plain ? -1 : ::copy_file_range(in, nullptr, out, nullptr, 1u << 30, 0);
    if (!plain && r < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) plain = true;
    if (plain) {
      char buf[65536];
      r = ::read(in, buf, sizeof buf);
      if (r > 0) {
        int werr = 0;
        size_t w = Transfer([&](size_t done, size_t n) { return ::write(out, buf + done, n); }, static_cast<size_t>(r),
                            &werr);
        if (werr || w != static_cast<size_t>(r)) {
          result = Win32ErrorFromErrno(werr ? werr : EIO);
          break;
        }
      }
    }
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      result = Win32ErrorFromErrno(errno);
      break;
    }
  }
  if (result == ERROR_SUCCESS) {
    struct stat st;
    if (::fstat(in, &st) == 0) {
      ::fchmod(out, st.st_mode & 07777);
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      ::futimens(out, times);
    }
    if (::fsync(out) != 0) result = Win32ErrorFromErrno(errno);
  }
  ::close(in);
  if (::close(out) != 0 && result == ERROR_SUCCESS) result = Win32ErrorFromErrno(errno);
  if (result == ERROR_SUCCESS) {
    int r;
    if (failIfExists) {
      r = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE);
      if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
        r = ::link(tmp.c_str(), dst.c_str());
        if (r == 0) ::unlink(tmp.c_str());
      }
    } else {
      r = ::rename(tmp.c_str(), dst.c_str());
    }
    if (r != 0) result = errno == EEXIST ? ERROR_FILE_EXISTS : ErrorFor(errno, dst);
  }
  if (result != ERROR_SUCCESS) ::unlink(tmp.c_str());
  return result;
}

// Windows wildcard match without regard to case: '*' any run, '?' one unit.
bool WildMatch(std::u16string_view p, std::u16string_view s) {
  size_t pi = 0, si = 0, starP = std::u16string_view::npos, starS = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == u'?' || nametext::Upper(p[pi]) == nametext::Upper(s[si]))) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == u'*') {
      starP = pi++;
      starS = si;
    } else if (starP != std::u16string_view::npos) {
      pi = starP + 1;
      si = ++starS;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == u'*') ++pi;
  return pi == p.size();
}

bool PatternMatches(const std::u16string& pattern, const std::u16string& name) {
  if (WildMatch(pattern, name)) return true;
  // As on Windows, a pattern ending in ".*" also takes names without an
  // extension ("*.*" lists everything, "readme.*" finds "readme").
  if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, u".*") == 0)
    return WildMatch(std::u16string_view(pattern).substr(0, pattern.size() - 2), name);
  return false;
}

void FillFind(const EntryInfo& info, const std::u16string& name, WIN32_FIND_DATAW* out) {
  std::memset(out, 0, sizeof *out);
  out->dwFileAttributes = info.attributes;
  out->ftCreationTime = ToFileTime(info.created);
  out->ftLastAccessTime = ToFileTime(info.accessed);
  out->ftLastWriteTime = ToFileTime(info.written);
  out->nFileSizeHigh = static_cast<DWORD>(info.size >> 32);
  out->nFileSizeLow = static_cast<DWORD>(info.size);
  std::memcpy(out->cFileName, name.data(), name.size() * sizeof(char16_t));
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = t && *t ? t : "/tmp";
  if (dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace
}  // namespace caldre::win32

using namespace caldre::win32;
using namespace caldre::win32::fspath;

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD /*dwShareMode*/,
                   LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE /*hTemplateFile*/) {
  if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING)
    return FailHandle(ERROR_INVALID_PARAMETER);
  if (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) return FailHandle(ERROR_NOT_SUPPORTED);
  std::string path;
  DWORD err = PathArg(lpFileName, &path);
  if (err != ERROR_SUCCESS) return FailHandle(err);

  const bool wantRead = dwDesiredAccess & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
  const bool fullWrite = dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA);
  const bool wantWrite = fullWrite || (dwDesiredAccess & FILE_APPEND_DATA);
  const bool appendOnly = wantWrite && !fullWrite;
  if (dwCreationDisposition == TRUNCATE_EXISTING && !wantWrite) return FailHandle(ERROR_INVALID_PARAMETER);

  path = ResolveCase(path);
  EntryInfo info;
  int serr = 0;
  const bool exists = Inspect(path, &info, &serr);
  const bool isDir = exists && (info.attributes & FILE_ATTRIBUTE_DIRECTORY);
  if (exists && dwCreationDisposition == CREATE_NEW) return FailHandle(ERROR_FILE_EXISTS);
  int oflags = O_CLOEXEC;
  if (isDir) {
    // Folders open only for their handle, as with backup semantics on Windows.
    if (!(dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) || wantWrite) return FailHandle(ERROR_ACCESS_DENIED);
    oflags |= O_RDONLY | O_DIRECTORY;
  } else {
    // The read-only attribute refuses writing and replacing, whoever asks.
    const bool replaces = dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING;
    if (exists && (wantWrite || replaces) && (info.attributes & FILE_ATTRIBUTE_READONLY))
      return FailHandle(ERROR_ACCESS_DENIED);
    oflags |= wantRead && wantWrite ? O_RDWR : wantWrite ? O_WRONLY : O_RDONLY;
    if (appendOnly) oflags |= O_APPEND;
    if (dwFlagsAndAttributes & FILE_FLAG_WRITE_THROUGH) oflags |= O_DSYNC;
  }
  const mode_t mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;

  int fd = -1;
  DWORD lastError = ERROR_SUCCESS;
  if (isDir) {
    fd = ::open(path.c_str(), oflags);
    if (fd >= 0 && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS))
      lastError = ERROR_ALREADY_EXISTS;
  } else {
    // Creating and opening race with other processes: a file removed between
    // the two steps is looked for again.
    for (int attempt = 0; attempt < 4; ++attempt) {
      switch (dwCreationDisposition) {
        case CREATE_NEW:
          fd = ::open(path.c_str(), oflags | O_CREAT | O_EXCL, mode);
          if (fd < 0 && errno == EEXIST) return FailHandle(ERROR_FILE_EXISTS);
          break;
        case CREATE_ALWAYS:
        case OPEN_ALWAYS:
          fd = ::open(path.c_str(), oflags | O_CREAT | O_EXCL, mode);
          if (fd < 0 && errno == EEXIST) {
            fd = ::open(path.c_str(), oflags | (dwCreationDisposition == CREATE_ALWAYS ? O_TRUNC : 0));
            if (fd >= 0) lastError = ERROR_ALREADY_EXISTS;
            else if (errno == ENOENT) continue;
          }
          break;
        case OPEN_EXISTING:
          fd = ::open(path.c_str(), oflags);
          break;
        case TRUNCATE_EXISTING:
          fd = ::open(path.c_str(), oflags | O_TRUNC);
          break;
      }
      break;
    }
  }
  if (fd < 0) return FailHandle(errno == EISDIR ? ERROR_ACCESS_DENIED : ErrorFor(errno, path));
  auto object = std::make_shared<FileObject>(fd, wantRead && !isDir, wantWrite, isDir, path,
                                             (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0);
  HANDLE h = InsertHandle(std::move(object));
  if (!h) return FailHandle(ERROR_TOO_MANY_OPEN_FILES);
  SetLastError(lastError);
  return h;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  auto f = LookupFile(hFile);
  if (!f) return Fail(ERROR_INVALID_HANDLE);
  if (!lpNumberOfBytesRead && !lpOverlapped) return Fail(ERROR_INVALID_PARAMETER);
  if (!lpBuffer && nNumberOfBytesToRead) return Fail(ERROR_NOACCESS);
  if (f->isDir) return Fail(ERROR_INVALID_FUNCTION);
  if (!f->canRead) return Fail(ERROR_ACCESS_DENIED);
  char* buf = static_cast<char*>(lpBuffer);
  int err = 0;
  size_t done;
  if (lpOverlapped) {
    // A synchronous handle reads at the given offset and moves the file
    // pointer past what it read.
    const uint64_t off = OverlappedOffset(lpOverlapped);
    done = Transfer(
        [&](size_t d, size_t n) { return ::pread(f->fd, buf + d, n, static_cast<off_t>(off + d)); },
        nNumberOfBytesToRead, &err);
    ::lseek(f->fd, static_cast<off_t>(off + done), SEEK_SET);
    lpOverlapped->Internal = 0;
    lpOverlapped->InternalHigh = done;
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = static_cast<DWORD>(done);
    if (done == 0 && err == 0 && nNumberOfBytesToRead > 0) return Fail(ERROR_HANDLE_EOF);
  } else {
    done = Transfer([&](size_t d, size_t n) { return ::read(f->fd, buf + d, n); }, nNumberOfBytesToRead, &err);
    *lpNumberOfBytesRead = static_cast<DWORD>(done);
  }
  if (err && done == 0) return Fail(Win32ErrorFromErrno(err));
  return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
  auto f = LookupFile(hFile);
  if (!f) return Fail(ERROR_INVALID_HANDLE);
  if (!lpNumberOfBytesWritten && !lpOverlapped) return Fail(ERROR_INVALID_PARAMETER);
  if (!lpBuffer && nNumberOfBytesToWrite) return Fail(ERROR_NOACCESS);
  if (f->isDir) return Fail(ERROR_INVALID_FUNCTION);
  if (!f->canWrite) return Fail(ERROR_ACCESS_DENIED);
  const char* buf = static_cast<const char*>(lpBuffer);
  int err = 0;
  size_t done;
  if (lpOverlapped) {
    uint64_t off = OverlappedOffset(lpOverlapped);
    if (lpOverlapped->Offset == 0xFFFFFFFF && lpOverlapped->OffsetHigh == 0xFFFFFFFF) {
      struct stat st;
      off = ::fstat(f->fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;  // write at the end
    }
    done = Transfer(
        [&](size_t d, size_t n) { return ::pwrite(f->fd, buf + d, n, static_cast<off_t>(off + d)); },
        nNumberOfBytesToWrite, &err);
    ::lseek(f->fd, static_cast<off_t>(off + done), SEEK_SET);
    lpOverlapped->Internal = 0;
    lpOverlapped->InternalHigh = done;
  } else {
    done = Transfer([&](size_t d, size_t n) { return ::write(f->fd, buf + d, n); }, nNumberOfBytesToWrite, &err);
  }
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = static_cast<DWORD>(done);
  if (err) return Fail(Win32ErrorFromErrno(err));  // also after a part was written (a full disk)
  return TRUE;
}

namespace {

// Moves the file pointer; ERROR_NEGATIVE_SEEK before the start.
DWORD Seek(FileObject& f, int64_t distance, DWORD method, int64_t* result) {
  if (f.isDir) return ERROR_INVALID_FUNCTION;
  int64_t base;
  switch (method) {
    case FILE_BEGIN: base = 0; break;
    case FILE_CURRENT: base = ::lseek(f.fd, 0, SEEK_CUR); break;
    case FILE_END: {
      struct stat st;
      base = ::fstat(f.fd, &st) == 0 ? st.st_size : -1;
      break;
    }
    default: return ERROR_INVALID_PARAMETER;
  }
  if (base < 0) return Win32ErrorFromErrno(errno);
  if ((distance > 0 && base > INT64_MAX - distance)) return ERROR_INVALID_PARAMETER;
  const int64_t target = base + distance;
  if (target < 0) return ERROR_NEGATIVE_SEEK;
  if (::lseek(f.fd, target, SEEK_SET) < 0) return Win32ErrorFromErrno(errno);
  *result = target;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
  auto f = LookupFile(hFile);
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_SET_FILE_POINTER;
  }
  int64_t distance = lpDistanceToMoveHigh
                         ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh))
                                                 << 32) |
                                                static_cast<uint32_t>(lDistanceToMove))
                         : static_cast<int64_t>(lDistanceToMove);
  if (!lpDistanceToMoveHigh) {
    // Without the high part the new position must fit in 32 bits.
    int64_t probe = 0;
    int64_t here = ::lseek(f->fd, 0, SEEK_CUR);
    DWORD err = Seek(*f, distance, dwMoveMethod, &probe);
    if (err == ERROR_SUCCESS && probe > 0xFFFFFFFELL) {
      ::lseek(f->fd, here, SEEK_SET);
      err = ERROR_INVALID_PARAMETER;
    }
    if (err != ERROR_SUCCESS) {
      SetLastError(err);
      return INVALID_SET_FILE_POINTER;
    }
    SetLastError(NO_ERROR);
    return static_cast<DWORD>(probe);
  }
  int64_t pos = 0;
  DWORD err = Seek(*f, distance, dwMoveMethod, &pos);
  if (err != ERROR_SUCCESS) {
    SetLastError(err);
    return INVALID_SET_FILE_POINTER;
  }
  *lpDistanceToMoveHigh = static_cast<LONG>(pos >> 32);
  SetLastError(NO_ERROR);  // a low part of 0xFFFFFFFF is then not an error
  return static_cast<DWORD>(pos);
}

BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod) {
  auto f = LookupFile(hFile);
  if (!f) return Fail(ERROR_INVALID_HANDLE);
  int64_t pos = 0;
  DWORD err = Seek(*f, liDistanceToMove.QuadPart, dwMoveMethod, &pos);
  if (err != ERROR_SUCCESS) return Fail(err);
  if (lpNewFilePointer) lpNewFilePointer->QuadPart = pos;
  return TRUE;
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(hFile, &size)) return INVALID_FILE_SIZE;
  if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(size.QuadPart) >> 32);
  SetLastError(NO_ERROR);  // a low part of 0xFFFFFFFF is then not an error
  return static_cast<DWORD>(size.QuadPart);
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
  auto f = LookupFile(hFile);
  if (!f) return Fail(ERROR_INVALID_HANDLE);
  if (!lpFileSize) return Fail(ERROR_INVALID_PARAMETER);
  struct stat st;
  if (::fstat(f->fd, &st) != 0) return Fail(Win32ErrorFromErrno(errno));
  lpFileSize->QuadPart = S_ISDIR(st.st_mode) ? 0 : st.st_size;
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile) {
  auto f = LookupFile(hFile);
  if (!f) return Fail(ERROR_INVALID_HANDLE);
  if (!f->canWrite) return Fail(ERROR_ACCESS_DENIED);
  if (::fsync(f->fd) != 0) return Fail(Win32ErrorFromErrno(errno));
  return TRUE;
}

BOOL SetEndOfFile(HANDLE hFile) {
  auto f = LookupFile(hFile);
  if (!f) return Fail(ERROR_INVALID_HANDLE);
  if (!f->canWrite) return Fail(ERROR_ACCESS_DENIED);
  off_t pos = ::lseek(f->fd, 0, SEEK_CUR);
  if (pos < 0 || ::ftruncate(f->fd, pos) != 0) return Fail(Win32ErrorFromErrno(errno));
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
  std::string path;
  DWORD err = PathArg(lpFileName, &path);
  if (err != ERROR_SUCCESS) {
    SetLastError(err);
    return INVALID_FILE_ATTRIBUTES;
  }
  path = ResolveCase(path);
  EntryInfo info;
  int e = 0;
  if (!Inspect(path, &info, &e)) {
    SetLastError(ErrorFor(e, path));
    return INVALID_FILE_ATTRIBUTES;
  }
  return info.attributes;
}

BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId, LPVOID lpFileInformation) {
  if (fInfoLevelId != GetFileExInfoStandard || !lpFileInformation) return Fail(ERROR_INVALID_PARAMETER);
  std::string path;
  DWORD err = PathArg(lpFileName, &path);
  if (err != ERROR_SUCCESS) return Fail(err);
  path = ResolveCase(path);
  EntryInfo info;
  int e = 0;
  if (!Inspect(path, &info, &e)) return Fail(ErrorFor(e, path));
  auto* out = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation);
  out->dwFileAttributes = info.attributes;
  out->ftCreationTime = ToFileTime(info.created);
  out->ftLastAccessTime = ToFileTime(info.accessed);
  out->ftLastWriteTime = ToFileTime(info.written);
  out->nFileSizeHigh = static_cast<DWORD>(info.size >> 32);
  out->nFileSizeLow = static_cast<DWORD>(info.size);
  return TRUE;
}

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
  if (!lpFindFileData) return FailHandle(ERROR_INVALID_PARAMETER);
  std::string path;
  DWORD err = PathArg(lpFileName, &path);
  if (err != ERROR_SUCCESS) return FailHandle(err);
  if (path.back() == '/') return FailHandle(ERROR_FILE_NOT_FOUND);
  const std::string dir = ResolveCase(Parent(path));
  const std::u16string pattern = ToWide(Leaf(path));
  DIR* d = ::opendir(dir.c_str());
  if (!d) return FailHandle(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno));
  struct Found {
    std::string fold;
    int order;
    WIN32_FIND_DATAW data;
  };
  std::vector<Found> found;
  const bool root = dir == "/";
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    const bool dots = name == "." || name == "..";
    if (dots && root) continue;
    const std::u16string wide = ToWide(name);
    if (wide.size() >= MAX_PATH || !PatternMatches(pattern, wide)) continue;
    EntryInfo info;
    int serr = 0;
    if (!Inspect(Join(dir, name), &info, &serr)) continue;  // gone meanwhile
    Found f;
    f.fold = nametext::FoldKey(wide);
    f.order = name == "." ? 0 : name == ".." ? 1 : 2;
    FillFind(info, wide, &f.data);
    found.push_back(std::move(f));
  }
  ::closedir(d);
  if (found.empty()) return FailHandle(ERROR_FILE_NOT_FOUND);
  // The order NTFS lists names in: by their upper-case forms.
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.order != b.order ? a.order < b.order : a.fold < b.fold; });
  auto object = std::make_shared<FindObject>();
  object->entries.reserve(found.size());
  for (auto& f : found) object->entries.push_back(f.data);
  *lpFindFileData = object->entries[0];
  object->next = 1;
  HANDLE h = InsertHandle(std::move(object));
  if (!h) return FailHandle(ERROR_TOO_MANY_OPEN_FILES);
  SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
  auto f = LookupHandleAs<FindObject>(hFindFile, ObjectKind::FindFile);
  if (!f) return Fail(ERROR_INVALID_HANDLE);
  if (!lpFindFileData) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(f->mu);
  if (f->next >= f->entries.size()) return Fail(ERROR_NO_MORE_FILES);
  *lpFindFileData = f->entries[f->next++];
  return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
  if (!LookupHandleAs<FindObject>(hFindFile, ObjectKind::FindFile)) return Fail(ERROR_INVALID_HANDLE);
  return CloseHandle(hFindFile);
}

BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/) {
  std::string path;
  DWORD err = PathArg(lpPathName, &path);
  if (err != ERROR_SUCCESS) return Fail(err);
  path = ResolveCase(path);
  if (::mkdir(path.c_str(), 0777) != 0) {
    if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    return Fail(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno));
  }
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
  std::string path;
  DWORD err = PathArg(lpPathName, &path);
  if (err != ERROR_SUCCESS) return Fail(err);
  path = ResolveCase(path);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(ErrorFor(errno, path));
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  if (::rmdir(path.c_str()) != 0) return Fail(errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY
                                                                                     : Win32ErrorFromErrno(errno));
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
  std::string path;
  DWORD err = PathArg(lpFileName, &path);
  if (err != ERROR_SUCCESS) return Fail(err);
  path = ResolveCase(path);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(ErrorFor(errno, path));
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  if (!S_ISLNK(st.st_mode) && IsReadOnly(st)) return Fail(ERROR_ACCESS_DENIED);
  if (::unlink(path.c_str()) != 0) return Fail(ErrorFor(errno, path));
  return TRUE;
}

BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
  std::string src, dst;
  DWORD err = PathArg(lpExistingFileName, &src);
  if (err == ERROR_SUCCESS) err = PathArg(lpNewFileName, &dst);
  if (err != ERROR_SUCCESS) return Fail(err);
  err = CopyPosix(ResolveCase(src), ResolveCase(dst), bFailIfExists != FALSE);
  return err == ERROR_SUCCESS ? TRUE : Fail(err);
}

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
  if (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) return Fail(ERROR_NOT_SUPPORTED);
  if (!lpNewFileName) return Fail(ERROR_INVALID_PARAMETER);
  std::string src, dst;
  DWORD err = PathArg(lpExistingFileName, &src);
  if (err == ERROR_SUCCESS) err = PathArg(lpNewFileName, &dst);
  if (err != ERROR_SUCCESS) return Fail(err);
  src = ResolveCase(src);
  EntryInfo si, di;
  int e = 0;
  if (!Inspect(src, &si, &e)) return Fail(ErrorFor(e, src));
  // The new name as given, in its folder as found; and an entry that already
  // has that name in another case.
  const std::string given = Join(ResolveCase(Parent(dst)), Leaf(dst));
  const std::string existing = ResolveCase(given);
  std::string target = given;
  int r;
  if (Inspect(existing, &di, &e)) {
    if (SameEntry(si, di)) {
      r = ::rename(src.c_str(), given.c_str());  // a change of case only, or nothing
    } else {
      if (!(dwFlags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
      if ((di.attributes | si.attributes) & FILE_ATTRIBUTE_DIRECTORY) return Fail(ERROR_ACCESS_DENIED);
      if (di.attributes & FILE_ATTRIBUTE_READONLY) return Fail(ERROR_ACCESS_DENIED);
      target = existing;
      r = ::rename(src.c_str(), existing.c_str());
    }
  } else {
    r = ::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, given.c_str(), RENAME_NOREPLACE);
    if (r != 0 && (errno == EINVAL || errno == ENOSYS)) r = ::rename(src.c_str(), given.c_str());
    if (r != 0 && errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
  }
  if (r == 0) return TRUE;
  if (errno == EXDEV) {
    if (!(dwFlags & MOVEFILE_COPY_ALLOWED) || (si.attributes & FILE_ATTRIBUTE_DIRECTORY))
      return Fail(ERROR_NOT_SAME_DEVICE);
    err = CopyPosix(src, target, !(dwFlags & MOVEFILE_REPLACE_EXISTING));
    if (err != ERROR_SUCCESS) return Fail(err);
    if (::unlink(src.c_str()) != 0) return Fail(ErrorFor(errno, src));
    return TRUE;
  }
  return Fail(ErrorFor(errno, target));
}

BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
  return MoveFileExW(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
  return PutString(ToWide(TempDir()), nBufferLength, lpBuffer);
}

UINT GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique, LPWSTR lpTempFileName) {
  if (!lpPathName || !lpTempFileName) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string dir(lpPathName, nametext::Length(lpPathName));
  for (char16_t& c : dir)
    if (c == u'\\') c = u'/';
  if (!dir.empty() && dir.back() != u'/') dir += u'/';
  std::u16string prefix(lpPrefixString ? lpPrefixString : u"", std::min<size_t>(3, nametext::Length(lpPrefixString)));
  auto nameFor = [&](UINT unique) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%X", unique & 0xFFFF);
    return dir + prefix + ToWide(hex) + u".TMP";
  };
  auto put = [&](const std::u16string& name) -> bool {
    if (name.size() + 1 > MAX_PATH) return false;
    std::memcpy(lpTempFileName, name.c_str(), (name.size() + 1) * sizeof(char16_t));
    return true;
  };
  if (uUnique != 0) {
    // Only the name: nothing is created.
    if (!put(nameFor(uUnique))) return Fail(ERROR_BUFFER_OVERFLOW);
    return uUnique;
  }
  std::string folder;
  DWORD err = PathArg(lpPathName, &folder);
  if (err != ERROR_SUCCESS) return Fail(ERROR_DIRECTORY);
  struct stat st;
  if (::stat(ResolveCase(folder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  UINT start = static_cast<UINT>((now ^ (static_cast<int64_t>(::getpid()) << 8)) & 0xFFFF);
  for (UINT i = 0; i < 0xFFFF; ++i) {
    UINT unique = (start + i) % 0xFFFF + 1;  // 1..0xFFFF
    std::u16string name = nameFor(unique);
    std::string posix;
    if (ToPosix(name.c_str(), &posix) != ERROR_SUCCESS) return Fail(ERROR_DIRECTORY);
    int fd = ::open(ResolveCase(Parent(posix)).append("/").append(Leaf(posix)).c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      if (!put(name)) return Fail(ERROR_BUFFER_OVERFLOW);
      return unique;
    }
    if (errno != EEXIST) return Fail(ErrorFor(errno, posix));
  }
  return Fail(ERROR_FILE_EXISTS);
}

DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart) {
  if (lpFilePart) *lpFilePart = nullptr;
  const size_t n = nametext::Length(lpFileName);
  if (n == 0) return Fail(ERROR_INVALID_NAME);
  std::u16string in(lpFileName, n);
  for (char16_t& c : in)
    if (c == u'\\') c = u'/';
  if (in[0] != u'/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return Fail(Win32ErrorFromErrno(errno));
    in = ToWide(cwd) + u"/" + in;
  }
  const bool trailing = in.back() == u'/';
  std::vector<std::u16string> parts;
  size_t pos = 0;
  while (pos <= in.size()) {
    size_t cut = in.find(u'/', pos);
    if (cut == std::u16string::npos) cut = in.size();
    std::u16string part = in.substr(pos, cut - pos);
    if (part == u"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(std::move(part));
    }
    pos = cut + 1;
  }
  std::u16string out;
  for (const auto& p : parts) out += u"/" + p;
  if (out.empty() || trailing) out += u"/";
  DWORD r = PutString(out, nBufferLength, lpBuffer);
  if (r == out.size() && lpFilePart && out.back() != u'/') *lpFilePart = lpBuffer + out.rfind(u'/') + 1;
  return r;
}

DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) {
    SetLastError(Win32ErrorFromErrno(errno));
    return 0;
  }
  return PutString(ToWide(cwd), nBufferLength, lpBuffer);
}

BOOL SetCurrentDirectoryW(LPCWSTR lpPathName) {
  std::string path;
  DWORD err = PathArg(lpPathName, &path);
  if (err != ERROR_SUCCESS) return Fail(err);
  path = ResolveCase(path);
  if (::chdir(path.c_str()) != 0) return Fail(errno == ENOTDIR ? ERROR_DIRECTORY : ErrorFor(errno, path));
  return TRUE;
}
