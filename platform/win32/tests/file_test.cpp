#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

// UTF-8 -> UTF-16 for test text (BMP only).
std::u16string W(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c);
      i += 1;
    } else if (c < 0xE0) {
      out.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (s[i + 1] & 0x3F)));
      i += 2;
    } else {
      out.push_back(static_cast<char16_t>(((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F)));
      i += 3;
    }
  }
  return out;
}

std::string N(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  operator HANDLE() const { return h_; }

 private:
  HANDLE h_;
};

HANDLE Open(const std::string& path, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return CreateFileW(W(path).c_str(), access, FILE_SHARE_READ, nullptr, disposition, flags, nullptr);
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = caldre::test::MakeTempDir("files"); }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

// ---- creating and opening ---------------------------------------------------

TEST_F(Files, CreationDispositions) {
  struct Case {
    const char* what;
    DWORD access;
    DWORD disposition;
    bool exists;
    DWORD error;      // 0: a handle comes back
    DWORD lastError;  // last error after success
    const char* content;
  };
  const Case cases[] = {
      {"new, absent", GENERIC_WRITE, CREATE_NEW, false, 0, 0, ""},
      {"new, present", GENERIC_WRITE, CREATE_NEW, true, ERROR_FILE_EXISTS, 0, "old"},
      {"always, absent", GENERIC_WRITE, CREATE_ALWAYS, false, 0, 0, ""},
      {"always, present", GENERIC_WRITE, CREATE_ALWAYS, true, 0, ERROR_ALREADY_EXISTS, ""},
      {"existing, absent", GENERIC_READ, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, 0, nullptr},
      {"existing, present", GENERIC_READ, OPEN_EXISTING, true, 0, 0, "old"},
      {"open always, absent", GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, false, 0, 0, ""},
      {"open always, present", GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, true, 0, ERROR_ALREADY_EXISTS, "old"},
      {"truncate, absent", GENERIC_WRITE, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, 0, nullptr},
      {"truncate, present", GENERIC_WRITE, TRUNCATE_EXISTING, true, 0, 0, ""},
      {"truncate without write access", GENERIC_READ, TRUNCATE_EXISTING, true, ERROR_INVALID_PARAMETER, 0, "old"},
      {"bad disposition", GENERIC_READ, 9, true, ERROR_INVALID_PARAMETER, 0, "old"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = P("disp" + std::to_string(i++));
    if (c.exists) WriteText(path, "old");
    SetLastError(12345);
    Handle h(Open(path, c.access, c.disposition));
    if (c.error) {
      EXPECT_FALSE(h.valid());
      EXPECT_EQ(GetLastError(), c.error);
    } else {
      ASSERT_TRUE(h.valid());
      EXPECT_EQ(GetLastError(), c.lastError);
    }
    if (c.content) {
      EXPECT_EQ(ReadText(path), c.content);
    } else {
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

TEST_F(Files, OpenFailures) {
  WriteText(P("ro.txt"), "keep");
  ::chmod(P("ro.txt").c_str(), 0444);
  fs::create_directory(P("folder"));
  struct Case {
    const char* what;
    std::string path;
    DWORD access;
    DWORD disposition;
    DWORD error;
  };
  const Case cases[] = {
      {"missing folder", P("none/x.txt"), GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {"missing folder, create", P("none/x.txt"), GENERIC_WRITE, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
      {"folder as file", P("folder"), GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"read-only for writing", P("ro.txt"), GENERIC_WRITE, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"read-only replaced", P("ro.txt"), GENERIC_WRITE, CREATE_ALWAYS, ERROR_ACCESS_DENIED},
      {"pipe without a server", "\\\\.\\pipe\\KVPipe_I", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING,
       ERROR_FILE_NOT_FOUND},
      {"network share", "\\\\server\\share\\x.txt", GENERIC_READ, OPEN_EXISTING, ERROR_BAD_NETPATH},
      {"empty name", "", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    Handle h(Open(c.path, c.access, c.disposition));
    EXPECT_FALSE(h.valid()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  EXPECT_EQ(ReadText(P("ro.txt")), "keep");
  Handle ro(Open(P("ro.txt"), GENERIC_READ, OPEN_EXISTING));
  EXPECT_TRUE(ro.valid());
  Handle folder(Open(P("folder"), 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  EXPECT_TRUE(folder.valid());
}

TEST_F(Files, NamesMatchWithoutCaseAndKeepTheirCase) {
  fs::create_directories(P("Media/Clips"));
  WriteText(P("Media/Clips/Intro.MXF"), "clip");
  // Opened under other cases and with either separator.
  for (const char* name : {"Media/Clips/Intro.MXF", "media\\clips\\intro.mxf", "MEDIA/CLIPS\\INTRO.mxf"}) {
    Handle h(Open(P(name), GENERIC_READ, OPEN_EXISTING));
    EXPECT_TRUE(h.valid()) << name;
  }
  // A new file lands in the existing folder, named as given.
  { Handle h(Open(P("MEDIA/clips/New File.txt"), GENERIC_WRITE, CREATE_NEW)); }
  EXPECT_TRUE(fs::exists(P("Media/Clips/New File.txt")));
  EXPECT_FALSE(fs::exists(P("MEDIA")));
  // The existing file is the one a differently cased create finds.
  SetLastError(0);
  Handle again(Open(P("media/clips/INTRO.mxf"), GENERIC_WRITE, CREATE_NEW));
  EXPECT_FALSE(again.valid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  // Non-ASCII names: stored as UTF-8, matched by their upper-case forms.
  { Handle h(Open(P("Gr\xC3\xBC\xC3\x9F" "e.txt"), GENERIC_WRITE, CREATE_NEW)); }
  EXPECT_TRUE(fs::exists(fs::u8path(P("Gr\xC3\xBC\xC3\x9F" "e.txt"))));
  Handle upper(Open(P("GR\xC3\x9C\xC3\x9F" "E.TXT"), GENERIC_READ, OPEN_EXISTING));
  EXPECT_TRUE(upper.valid());
}

// ---- reading, writing and the file pointer ----------------------------------

TEST_F(Files, ReadWriteAndSeek) {
  Handle h(Open(P("rw.bin"), GENERIC_READ | GENERIC_WRITE, CREATE_NEW));
  ASSERT_TRUE(h.valid());
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);

  struct Step {
    DWORD method;
    LONG distance;
    DWORD expectPos;  // INVALID_SET_FILE_POINTER: fails
    DWORD error;
    const char* readBack;  // what 5 bytes read there give
  };
  const Step steps[] = {
      {FILE_BEGIN, 0, 0, NO_ERROR, "hello"},
      {FILE_CURRENT, 1, 6, NO_ERROR, "world"},
      {FILE_END, -5, 6, NO_ERROR, "world"},
      {FILE_BEGIN, 3, 3, NO_ERROR, "lo wo"},
      {FILE_CURRENT, -100, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK, "rld"},  // position kept at 8
      {FILE_END, 0, 11, NO_ERROR, ""},
      {7, 0, INVALID_SET_FILE_POINTER, ERROR_INVALID_PARAMETER, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "method " << s.method << " distance " << s.distance);
    SetLastError(999);
    EXPECT_EQ(SetFilePointer(h, s.distance, nullptr, s.method), s.expectPos);
    EXPECT_EQ(GetLastError(), s.error);
    char buf[8] = {};
    ASSERT_TRUE(ReadFile(h, buf, 5, &n, nullptr));  // at the end: success with 0 bytes
    EXPECT_EQ(std::string(buf, n), s.readBack);
  }

  // Writing past the end fills the gap with zeros; SetEndOfFile cuts.
  LARGE_INTEGER pos;
  pos.QuadPart = 20;
  ASSERT_TRUE(SetFilePointerEx(h, pos, nullptr, FILE_BEGIN));
  ASSERT_TRUE(WriteFile(h, "!", 1, &n, nullptr));
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 21);
  EXPECT_EQ(ReadText(P("rw.bin")), std::string("hello world") + std::string(9, '\0') + "!");
  pos.QuadPart = 5;
  ASSERT_TRUE(SetFilePointerEx(h, pos, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(h));
  DWORD high = 7;
  EXPECT_EQ(GetFileSize(h, &high), 5u);
  EXPECT_EQ(high, 0u);
  EXPECT_TRUE(FlushFileBuffers(h));
  EXPECT_EQ(ReadText(P("rw.bin")), "hello");
}

TEST_F(Files, PositionsBeyondFourGigabytes) {
  Handle h(Open(P("big.bin"), GENERIC_READ | GENERIC_WRITE, CREATE_NEW));
  ASSERT_TRUE(h.valid());
  LONG high = 1;  // 4 GiB + 16
  EXPECT_EQ(SetFilePointer(h, 16, &high, FILE_BEGIN), 16u);
  EXPECT_EQ(high, 1);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "x", 1, &n, nullptr));  // sparse file of 4 GiB + 17 bytes
  DWORD sizeHigh = 0;
  EXPECT_EQ(GetFileSize(h, &sizeHigh), 17u);
  EXPECT_EQ(sizeHigh, 1u);
  // Without the high part a position past 32 bits is refused and nothing moves.
  SetLastError(0);
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
  EXPECT_NE(GetLastError(), static_cast<DWORD>(NO_ERROR));
  LARGE_INTEGER zero{}, now{};
  ASSERT_TRUE(SetFilePointerEx(h, zero, &now, FILE_CURRENT));
  EXPECT_EQ(now.QuadPart, (int64_t{1} << 32) + 17);
  // Moving back by a negative 64-bit distance.
  high = -1;
  EXPECT_EQ(SetFilePointer(h, -17, &high, FILE_CURRENT), 0u);
  EXPECT_EQ(high, 1);
}

TEST_F(Files, OffsetsAccessAndHandles) {
  WriteText(P("data.bin"), "0123456789");
  Handle r(Open(P("data.bin"), GENERIC_READ, OPEN_EXISTING));
  ASSERT_TRUE(r.valid());
  // An OVERLAPPED offset on a synchronous handle reads there and moves the pointer.
  OVERLAPPED ov{};
  ov.Offset = 4;
  char buf[16] = {};
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(r, buf, 3, &n, &ov));
  EXPECT_EQ(std::string(buf, n), "456");
  ASSERT_TRUE(ReadFile(r, buf, 2, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "78");
  ov.Offset = 10;
  EXPECT_FALSE(ReadFile(r, buf, 2, &n, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));

  // Access rights of the handle.
  EXPECT_FALSE(WriteFile(r, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  Handle w(Open(P("data.bin"), GENERIC_WRITE, OPEN_EXISTING));
  EXPECT_FALSE(ReadFile(w, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  // Duplicates share the file pointer, as on Windows.
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), r, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
  ASSERT_EQ(SetFilePointer(r, 1, nullptr, FILE_BEGIN), 1u);
  ASSERT_TRUE(ReadFile(dup, buf, 1, &n, nullptr));
  EXPECT_EQ(buf[0], '1');
  ASSERT_TRUE(CloseHandle(dup));

  // Closed and foreign handles.
  HANDLE closed = Open(P("data.bin"), GENERIC_READ, OPEN_EXISTING);
  ASSERT_TRUE(CloseHandle(closed));
  for (HANDLE bad : {closed, INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
    EXPECT_FALSE(ReadFile(bad, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GetFileSize(bad, nullptr), INVALID_FILE_SIZE);
  }
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileW(W(P("data.bin")).c_str(), &fd);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ReadFile(find, buf, 1, &n, nullptr)) << "a find handle is not a file";
  EXPECT_TRUE(FindClose(find));
  EXPECT_FALSE(FindClose(find));
  EXPECT_FALSE(FindClose(r)) << "a file handle is not a find handle";
}

TEST_F(Files, DeleteOnClose) {
  HANDLE h = Open(P("scratch.tmp"), GENERIC_WRITE, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(fs::exists(P("scratch.tmp")));
  CloseHandle(h);
  EXPECT_FALSE(fs::exists(P("scratch.tmp")));
}

// ---- attributes and finding -------------------------------------------------

TEST_F(Files, Attributes) {
  WriteText(P("plain.txt"), "12345");
  WriteText(P(".dotfile"), "");
  WriteText(P("locked.txt"), "");
  ::chmod(P("locked.txt").c_str(), 0444);
  WriteText(P(".locked"), "");
  ::chmod(P(".locked").c_str(), 0444);
  fs::create_directory(P("Folder"));
  struct Case {
    std::string name;
    DWORD attributes;
    DWORD error;
  };
  const Case cases[] = {
      {"plain.txt", FILE_ATTRIBUTE_NORMAL, 0},
      {"PLAIN.TXT", FILE_ATTRIBUTE_NORMAL, 0},
      {".dotfile", FILE_ATTRIBUTE_HIDDEN, 0},
      {"locked.txt", FILE_ATTRIBUTE_READONLY, 0},
      {".locked", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, 0},
      {"folder", FILE_ATTRIBUTE_DIRECTORY, 0},
      {"missing.txt", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
      {"missing/x.txt", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesW(W(P(c.name)).c_str()), c.attributes) << c.name;
    if (c.error) {
      EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
  }
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExW(W(P("plain.txt")).c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(data.nFileSizeLow, 5u);
  EXPECT_EQ(data.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
  // The write time is the file's modification time in FILETIME units.
  struct stat st;
  ASSERT_EQ(::stat(P("plain.txt").c_str(), &st), 0);
  const uint64_t ft = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                      data.ftLastWriteTime.dwLowDateTime;
  EXPECT_EQ(ft / 10000000 - 11644473600ull, static_cast<uint64_t>(st.st_mtim.tv_sec));
  EXPECT_FALSE(GetFileAttributesExW(W(P("nope")).c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

std::vector<std::string> FindAll(const std::string& pattern, DWORD* error) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(W(pattern).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return names;
  }
  do names.push_back(N(fd.cFileName));
  while (FindNextFileW(h, &fd));
  *error = GetLastError();
  FindClose(h);
  return names;
}

TEST_F(Files, FindWithWildcards) {
  for (const char* name : {"Alpha.txt", "beta.TXT", "a1.txt", "ab.txt", "gamma.log", "readme", ".hidden"})
    WriteText(P(name), "x");
  fs::create_directory(P("sub"));
  using Names = std::vector<std::string>;
  struct Case {
    std::string pattern;
    Names names;
    DWORD error;  // after the last name (ERROR_NO_MORE_FILES) or of the first call
  };
  const std::string all[] = {".", "..", ".hidden", "a1.txt", "ab.txt", "Alpha.txt", "beta.TXT", "gamma.log",
                             "readme", "sub"};
  const Case cases[] = {
      {"*.txt", {"a1.txt", "ab.txt", "Alpha.txt", "beta.TXT"}, ERROR_NO_MORE_FILES},
      {"A?.TXT", {"a1.txt", "ab.txt"}, ERROR_NO_MORE_FILES},
      {"*", Names(std::begin(all), std::end(all)), ERROR_NO_MORE_FILES},
      {"*.*", Names(std::begin(all), std::end(all)), ERROR_NO_MORE_FILES},
      {"README.*", {"readme"}, ERROR_NO_MORE_FILES},
      {"*a*.t?t", {"a1.txt", "ab.txt", "Alpha.txt", "beta.TXT"}, ERROR_NO_MORE_FILES},
      {"ALPHA.TXT", {"Alpha.txt"}, ERROR_NO_MORE_FILES},
      {"Sub", {"sub"}, ERROR_NO_MORE_FILES},
      {"nothing*", {}, ERROR_FILE_NOT_FOUND},
      {"missing/*", {}, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    DWORD error = 0;
    EXPECT_EQ(FindAll(P(c.pattern), &error), c.names) << c.pattern;
    EXPECT_EQ(error, c.error) << c.pattern;
  }
  // Backslashes and a folder named in another case.
  DWORD error = 0;
  EXPECT_EQ(FindAll(dir_ + "\\SUB\\..\\*.LOG", &error), Names{"gamma.log"});

  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(W(P("*")).c_str(), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::set<std::string> checked;
  do {
    const std::string name = N(fd.cFileName);
    if (name == ".hidden") {
      EXPECT_EQ(fd.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN));
    }
    if (name == "sub") {
      EXPECT_EQ(fd.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    }
    if (name == "Alpha.txt") {
      EXPECT_EQ(fd.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
      EXPECT_EQ(fd.nFileSizeLow, 1u);
      EXPECT_NE(fd.ftLastWriteTime.dwHighDateTime, 0u);
    }
    checked.insert(name);
  } while (FindNextFileW(h, &fd));
  EXPECT_FALSE(FindNextFileW(h, &fd));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(FindClose(h));
  EXPECT_EQ(checked.size(), 10u);
}

// ---- folders, deleting, copying and moving ----------------------------------

TEST_F(Files, FoldersAndDeletes) {
  WriteText(P("file.txt"), "x");
  WriteText(P("ro.txt"), "x");
  ::chmod(P("ro.txt").c_str(), 0444);
  fs::create_directory(P("d"));
  auto make = [&](const std::string& p) { return CreateDirectoryW(W(P(p)).c_str(), nullptr); };
  auto remove = [&](const std::string& p) { return RemoveDirectoryW(W(P(p)).c_str()); };
  auto del = [&](const std::string& p) { return DeleteFileW(W(P(p)).c_str()); };
  // Steps run in order; each gives success (0) or its last error.
  struct Step {
    const char* what;
    std::function<BOOL()> call;
    DWORD error;
  };
  const Step steps[] = {
      {"make", [&] { return make("made"); }, 0},
      {"make again, other case", [&] { return make("MADE"); }, ERROR_ALREADY_EXISTS},
      {"make without parent", [&] { return make("no/such"); }, ERROR_PATH_NOT_FOUND},
      {"make inner, other case", [&] { return make("Made\\inner"); }, 0},
      {"remove non-empty", [&] { return remove("made"); }, ERROR_DIR_NOT_EMPTY},
      {"remove a file", [&] { return remove("file.txt"); }, ERROR_DIRECTORY},
      {"remove missing", [&] { return remove("gone"); }, ERROR_FILE_NOT_FOUND},
      {"remove inner, other case", [&] { return remove("MADE/INNER"); }, 0},
      {"remove", [&] { return remove("made"); }, 0},
      {"delete a folder", [&] { return del("d"); }, ERROR_ACCESS_DENIED},
      {"delete read-only", [&] { return del("ro.txt"); }, ERROR_ACCESS_DENIED},
      {"delete missing", [&] { return del("gone.txt"); }, ERROR_FILE_NOT_FOUND},
      {"delete in missing folder", [&] { return del("gone/x.txt"); }, ERROR_PATH_NOT_FOUND},
      {"delete, other case", [&] { return del("FILE.TXT"); }, 0},
  };
  for (const Step& s : steps) {
    SetLastError(0);
    EXPECT_EQ(s.call(), s.error == 0 ? TRUE : FALSE) << s.what;
    if (s.error) {
      EXPECT_EQ(GetLastError(), s.error) << s.what;
    }
  }
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"d", "ro.txt"}));
}

TEST_F(Files, CopyFile) {
  WriteText(P("src.txt"), "source");
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, P("src.txt").c_str(), old, 0);
  WriteText(P("other.txt"), "other");
  fs::create_directory(P("folder"));
  struct Case {
    const char* what;
    std::string from, to;
    BOOL failIfExists;
    DWORD error;
    const char* destination;  // content afterwards
  };
  const Case cases[] = {
      {"to a new file", "src.txt", "new.txt", TRUE, 0, "source"},
      {"onto a file, refused", "src.txt", "other.txt", TRUE, ERROR_FILE_EXISTS, "other"},
      {"onto a file, other case, refused", "src.txt", "OTHER.TXT", TRUE, ERROR_FILE_EXISTS, "other"},
      {"onto a file, replacing", "SRC.TXT", "other.txt", FALSE, 0, "source"},
      {"onto itself", "src.txt", "Src.txt", FALSE, ERROR_SHARING_VIOLATION, "source"},
      {"missing source", "none.txt", "x.txt", FALSE, ERROR_FILE_NOT_FOUND, nullptr},
      {"a folder", "folder", "y.txt", FALSE, ERROR_ACCESS_DENIED, nullptr},
      {"into a missing folder", "src.txt", "none/z.txt", FALSE, ERROR_PATH_NOT_FOUND, nullptr},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    BOOL ok = CopyFileW(W(P(c.from)).c_str(), W(P(c.to)).c_str(), c.failIfExists);
    EXPECT_EQ(ok, c.error == 0 ? TRUE : FALSE) << c.what;
    if (c.error) {
      EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    std::string dest = fs::exists(P(c.to)) ? P(c.to) : P("other.txt");
    if (c.destination) {
      EXPECT_EQ(ReadText(dest), c.destination) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(P(c.to))) << c.what;
    }
  }
  // The copy keeps the source's last-write time; no temporary files remain.
  struct stat st;
  ASSERT_EQ(::stat(P("new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(".copy-"), std::string::npos) << e.path();
}

TEST_F(Files, MoveFile) {
  WriteText(P("a.txt"), "a");
  WriteText(P("b.txt"), "b");
  WriteText(P("ro.txt"), "ro");
  ::chmod(P("ro.txt").c_str(), 0444);
  fs::create_directories(P("dir/inner"));
  struct Case {
    const char* what;
    std::string from, to;
    DWORD flags;
    DWORD error;
  };
  const Case cases[] = {
      {"onto an existing file", "a.txt", "b.txt", 0, ERROR_ALREADY_EXISTS},
      {"onto an existing file, other case", "a.txt", "B.TXT", 0, ERROR_ALREADY_EXISTS},
      {"onto a read-only file", "a.txt", "ro.txt", MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED},
      {"replacing", "a.txt", "b.txt", MOVEFILE_REPLACE_EXISTING, 0},
      {"renaming by case only", "b.txt", "B.txt", 0, 0},
      {"a folder", "DIR", "moved", 0, 0},
      {"missing", "none.txt", "c.txt", 0, ERROR_FILE_NOT_FOUND},
      {"into a missing folder", "B.txt", "none/c.txt", 0, ERROR_PATH_NOT_FOUND},
      {"reboot-time moves", "B.txt", "c.txt", MOVEFILE_DELAY_UNTIL_REBOOT, ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    BOOL ok = MoveFileExW(W(P(c.from)).c_str(), W(P(c.to)).c_str(), c.flags);
    EXPECT_EQ(ok, c.error == 0 ? TRUE : FALSE) << c.what;
    if (c.error) {
      EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
  }
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"B.txt", "ro.txt", "moved"}));
  EXPECT_EQ(ReadText(P("B.txt")), "a");
  EXPECT_TRUE(fs::is_directory(P("moved/inner")));
  EXPECT_TRUE(MoveFileW(W(P("B.txt")).c_str(), W(P("moved/inner/c.txt")).c_str()));
  EXPECT_EQ(ReadText(P("moved/inner/c.txt")), "a");
}

// ---- paths ------------------------------------------------------------------

TEST_F(Files, TempPathAndNames) {
  const std::string tmp = std::getenv("TMPDIR");
  char16_t buf[MAX_PATH];
  const DWORD len = GetTempPathW(MAX_PATH, buf);
  EXPECT_EQ(N(std::u16string(buf, len)), tmp + "/");
  EXPECT_EQ(GetTempPathW(3, buf), len + 1) << "a short buffer gives the size needed";
  EXPECT_EQ(GetTempPathW(0, nullptr), len + 1);

  char16_t name1[MAX_PATH], name2[MAX_PATH];
  const UINT u1 = GetTempFileNameW(W(dir_).c_str(), u"calx", 0, name1);
  const UINT u2 = GetTempFileNameW(W(dir_ + "\\").c_str(), u"cal", 0, name2);
  ASSERT_NE(u1, 0u);
  ASSERT_NE(u2, 0u);
  EXPECT_NE(std::u16string(name1), std::u16string(name2));
  EXPECT_TRUE(fs::exists(N(name1))) << "the file is made";
  EXPECT_TRUE(fs::exists(N(name2)));
  char hex[8];
  std::snprintf(hex, sizeof hex, "%X", u1);
  EXPECT_EQ(N(name1), dir_ + "/cal" + hex + ".TMP");

  EXPECT_EQ(GetTempFileNameW(W(dir_).c_str(), u"pre", 0x1A2B, name1), 0x1A2Bu);
  EXPECT_EQ(N(name1), dir_ + "/pre1A2B.TMP");
  EXPECT_FALSE(fs::exists(N(name1))) << "a given number only names the file";
  SetLastError(0);
  EXPECT_EQ(GetTempFileNameW(W(dir_ + "/none").c_str(), u"x", 0, name1), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
}

TEST_F(Files, FullPathNames) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string here = cwd;
  struct Case {
    std::string in, out, part;
  };
  const Case cases[] = {
      {"a\\b\\..\\c.txt", here + "/a/c.txt", "c.txt"},
      {"/x/./y//z", "/x/y/z", "z"},
      {"/x/y/", "/x/y/", ""},
      {"\\x\\..\\..\\w.txt", "/w.txt", "w.txt"},
      {"/", "/", ""},
      {".", here, here.substr(here.rfind('/') + 1)},
  };
  for (const Case& c : cases) {
    char16_t buf[512];
    LPWSTR part = reinterpret_cast<LPWSTR>(1);
    DWORD n = GetFullPathNameW(W(c.in).c_str(), 512, buf, &part);
    EXPECT_EQ(N(std::u16string(buf, n)), c.out) << c.in;
    EXPECT_EQ(part ? N(part) : "", c.part) << c.in;
    // One character short: the size needed comes back.
    EXPECT_EQ(GetFullPathNameW(W(c.in).c_str(), static_cast<DWORD>(c.out.size()), buf, nullptr), c.out.size() + 1)
        << c.in;
  }
}

TEST_F(Files, CurrentDirectory) {
  char16_t saved[4096];
  const DWORD n = GetCurrentDirectoryW(4096, saved);
  ASSERT_GT(n, 0u);
  fs::create_directory(P("Work"));
  ASSERT_TRUE(SetCurrentDirectoryW(W(P("WORK")).c_str()));
  char16_t now[4096];
  const DWORD m = GetCurrentDirectoryW(4096, now);
  EXPECT_EQ(N(std::u16string(now, m)), P("Work"));
  EXPECT_EQ(GetCurrentDirectoryW(1, now), m + 1);
  // Relative names follow the current folder.
  { Handle h(Open("here.txt", GENERIC_WRITE, CREATE_NEW)); }
  EXPECT_TRUE(fs::exists(P("Work/here.txt")));
  SetLastError(0);
  EXPECT_FALSE(SetCurrentDirectoryW(W(P("Work/here.txt")).c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
  EXPECT_FALSE(SetCurrentDirectoryW(W(P("missing")).c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  ASSERT_TRUE(SetCurrentDirectoryW(saved));
}

}  // namespace
