// Internal: one registry hive kept in an SQLite database.
//
// Schema (user_version 1):
//   keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent, name TEXT, fold BLOB,
//        class BLOB, written INTEGER)   -- UNIQUE(parent, fold); root id 1
//   vals(id, key, fold BLOB, name TEXT, seq, type, data BLOB)
//                                       -- UNIQUE(key, fold); ordered by seq
// `name` keeps the name as given (8-bit form of nametext.h), `fold` is the
// upper-cased big-endian UTF-16 form used for lookups and ordering, `seq`
// keeps values in the order they were first written, `written` is the key's
// last-write time as a FILETIME value. Key ids are never reused, so a handle
// to a deleted key never reaches a key made later.
//
// Every method locks the hive, runs its statements in one transaction
// (writes take the database's write lock at once) and returns a Win32 error
// code: ERROR_KEY_DELETED when the key a handle names is gone,
// ERROR_REGISTRY_CORRUPT for a damaged file, ERROR_BADDB for a database that
// is not a registry hive, ERROR_REGISTRY_IO_FAILED when the file cannot be
// read or written (also when another process holds the write lock longer
// than the busy timeout).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win32/base.h"

struct sqlite3;
struct sqlite3_stmt;

namespace caldre::win32::regstore {

// A key or value name as the hive stores it.
struct Name {
  std::u16string text;
  std::string utf8;  // as stored in `name`
  std::string fold;  // as stored in `fold`
  static Name Of(std::u16string_view text);
};

struct ValueRecord {
  std::u16string name;
  std::string fold;
  DWORD type = 0;
  std::string data;
};

struct KeyRecord {
  std::u16string name;
  std::string fold;
  std::u16string cls;
  uint64_t written = 0;
};

struct KeyStats {
  DWORD subKeys = 0;
  DWORD maxSubKeyLen = 0;  // characters, without the terminator
  DWORD maxClassLen = 0;
  DWORD values = 0;
  DWORD maxValueNameLen = 0;
  DWORD maxValueLen = 0;  // bytes
  std::u16string cls;
  uint64_t written = 0;
};

// Current time as a FILETIME value (100-ns units since 1601).
uint64_t NowFileTime();

class Hive {
 public:
  static constexpr int64_t kRoot = 1;

  // Opens (creating when missing) the hive file. The file is never replaced
  // or rewritten when it cannot be used: the error is returned instead.
  static LONG Open(const std::string& path, int busyTimeoutMs, std::shared_ptr<Hive>* out);
  ~Hive();
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;

  const std::string& Path() const { return path_; }

  // Follows `n` components below `base` as far as they exist: *found is the
  // number found, *id the deepest key reached (base when none).
  LONG Walk(int64_t base, const Name* comps, size_t n, size_t* found, int64_t* id);
  // The key at the path, or ERROR_FILE_NOT_FOUND.
  LONG Find(int64_t base, const Name* comps, size_t n, int64_t* id);
  // Opens or creates the key at the path. Creating needs `mayCreate`
  // (ERROR_ACCESS_DENIED otherwise); `cls` is stored on a new last key.
  LONG Create(int64_t base, const Name* comps, size_t n, const std::u16string* cls, bool mayCreate,
              int64_t* id, bool* created);
  LONG Exists(int64_t id);

  // RegQueryValueExW semantics for the data: null `data` stores the size,
  // a short buffer gives ERROR_MORE_DATA with the size.
  LONG QueryValue(int64_t key, const std::string& fold, DWORD* type, BYTE* data, DWORD* cb);
  LONG SetValue(int64_t key, const Name& name, DWORD type, const BYTE* data, DWORD cb);
  LONG DeleteValue(int64_t key, const std::string& fold);
  LONG ValueAt(int64_t key, DWORD index, ValueRecord* out);  // ERROR_NO_MORE_ITEMS past the end
  LONG Values(int64_t key, std::vector<ValueRecord>* out);
  LONG KeyAt(int64_t key, DWORD index, KeyRecord* out);
  LONG Keys(int64_t key, std::vector<KeyRecord>* out);
  LONG Stats(int64_t key, KeyStats* out);

  // Deletes the key at the path below `base` (the base itself for n == 0):
  // with `tree` its whole subtree, else only when it has no subkeys
  // (ERROR_ACCESS_DENIED). The root cannot be deleted.
  LONG DeleteKey(int64_t base, const Name* comps, size_t n, bool tree);
  // Deletes the values and the subkeys of a key, keeping the key.
  LONG DeleteContents(int64_t key);

 private:
  enum Sql : int;
  class Txn;
  class Session;
  class Statement;
  Hive() = default;
  LONG Prepare(Sql which, sqlite3_stmt** out);
  LONG KeyAlive(int64_t id);
  LONG WalkLocked(int64_t base, const Name* comps, size_t n, size_t* found, int64_t* id);
  LONG CollectSubtree(int64_t id, std::vector<int64_t>* ids);
  LONG RemoveKeys(const std::vector<int64_t>& ids);
  LONG Touch(int64_t id);

  std::mutex mu_;
  sqlite3* db_ = nullptr;
  std::string path_;
  std::vector<sqlite3_stmt*> stmts_;
};

// Maps an SQLite result code to the Win32 error the registry reports.
LONG ErrorFromSqlite(int rc);

}  // namespace caldre::win32::regstore
