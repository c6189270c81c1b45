#include "reg_store.h"

#include <sqlite3.h>

#include <chrono>
#include <cstring>

#include <windows.h>

#include "nametext.h"

namespace caldre::win32::regstore {

namespace {

constexpr int kSchemaVersion = 1;

const char* const kSchema =
    "CREATE TABLE keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " fold BLOB NOT NULL,"
    " class BLOB,"
    " written INTEGER NOT NULL);"
    "CREATE UNIQUE INDEX keys_by_name ON keys(parent, fold);"
    "CREATE TABLE vals("
    " id INTEGER PRIMARY KEY,"
    " key INTEGER NOT NULL,"
    " fold BLOB NOT NULL,"
    " name TEXT NOT NULL,"
    " seq INTEGER NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX vals_by_name ON vals(key, fold);"
    "CREATE INDEX vals_by_order ON vals(key, seq);";

std::u16string ColumnU16Blob(sqlite3_stmt* s, int col) {
  const void* p = sqlite3_column_blob(s, col);
  int n = sqlite3_column_bytes(s, col);
  std::u16string out(static_cast<size_t>(n) / 2, u'\0');
  if (p && n >= 2) std::memcpy(out.data(), p, out.size() * 2);
  return out;
}

std::u16string ColumnName(sqlite3_stmt* s, int col) {
  const unsigned char* p = sqlite3_column_text(s, col);
  int n = sqlite3_column_bytes(s, col);
  return nametext::FromUtf8(std::string_view(reinterpret_cast<const char*>(p ? p : reinterpret_cast<const unsigned char*>("")),
                                             static_cast<size_t>(n)));
}

std::string ColumnBytes(sqlite3_stmt* s, int col) {
  const void* p = sqlite3_column_blob(s, col);
  int n = sqlite3_column_bytes(s, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

// One row of the value and key listings (name, folded name, type or class,
// data or write time), as the listing statements select them.
ValueRecord ValueFromRow(sqlite3_stmt* s) {
  ValueRecord v;
  v.name = ColumnName(s, 0);
  v.fold = ColumnBytes(s, 1);
  v.type = static_cast<DWORD>(sqlite3_column_int64(s, 2));
  v.data = ColumnBytes(s, 3);
  return v;
}

KeyRecord KeyFromRow(sqlite3_stmt* s) {
  KeyRecord k;
  k.name = ColumnName(s, 0);
  k.fold = ColumnBytes(s, 1);
  k.cls = ColumnU16Blob(s, 2);
  k.written = static_cast<uint64_t>(sqlite3_column_int64(s, 3));
  return k;
}

// Resets a statement when it goes out of scope, so that it releases its
// read snapshot and can be used again.
struct Reset {
  sqlite3_stmt* s;
  ~Reset() {
    if (s) {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  }
};

int BindBlob(sqlite3_stmt* s, int i, const std::string& b) {
  return sqlite3_bind_blob(s, i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
}
int BindText(sqlite3_stmt* s, int i, const std::string& t) {
  return sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
}

}  // namespace

LONG ErrorFromSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return ERROR_SUCCESS;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return ERROR_REGISTRY_CORRUPT;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_TOOBIG: return ERROR_NO_SYSTEM_RESOURCES;
    case SQLITE_ERROR:  // a statement that does not fit the file's schema
    case SQLITE_SCHEMA:
    case SQLITE_MISMATCH:
    case SQLITE_CONSTRAINT:
    case SQLITE_FORMAT:
    case SQLITE_RANGE: return ERROR_BADDB;
    default: return ERROR_REGISTRY_IO_FAILED;  // busy, locked, I/O, full, read-only, cannot open
  }
}

uint64_t NowFileTime() {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return static_cast<uint64_t>(ns / 100) + 116444736000000000ull;
}

Name Name::Of(std::u16string_view text) {
  Name n;
  n.text = std::u16string(text);
  n.utf8 = nametext::ToUtf8(text);
  n.fold = nametext::FoldKey(text);
  return n;
}

enum Hive::Sql : int {
  kBegin,
  kBeginWrite,
  kCommit,
  kRollback,
  kFindChild,
  kKeyAlive,
  kInsertKey,
  kTouchKey,
  kQueryValue,
  kUpsertValue,
  kDeleteValue,
  kValueAt,
  kValues,
  kKeyAt,
  kKeys,
  kKeyClass,
  kSubKeyStats,
  kValueStats,
  kHasChild,
  kChildren,
  kParentOf,
  kDeleteKeyRow,
  kDeleteKeyValues,
  kSqlCount
};

namespace {
const char* const kSqlText[] = {
    "BEGIN",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT id FROM keys WHERE parent=?1 AND fold=?2",
    "SELECT 1 FROM keys WHERE id=?1",
    "INSERT INTO keys(parent, name, fold, class, written) VALUES(?1, ?2, ?3, ?4, ?5)",
    "UPDATE keys SET written=?2 WHERE id=?1",
    "SELECT v.type, v.data, v.id FROM keys k LEFT JOIN vals v ON v.key=k.id AND v.fold=?2 WHERE k.id=?1",
    "INSERT INTO vals(key, fold, name, seq, type, data) VALUES(?1, ?2, ?3,"
    " (SELECT COALESCE(MAX(seq), 0) + 1 FROM vals WHERE key=?1), ?4, ?5)"
    " ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data",
    "DELETE FROM vals WHERE key=?1 AND fold=?2",
    "SELECT name, fold, type, data FROM vals WHERE key=?1 ORDER BY seq LIMIT 1 OFFSET ?2",
    "SELECT name, fold, type, data FROM vals WHERE key=?1 ORDER BY seq",
    "SELECT name, fold, class, written FROM keys WHERE parent=?1 ORDER BY fold LIMIT 1 OFFSET ?2",
    "SELECT name, fold, class, written FROM keys WHERE parent=?1 ORDER BY fold",
    "SELECT class, written FROM keys WHERE id=?1",
    "SELECT count(*), COALESCE(MAX(length(fold)), 0) / 2, COALESCE(MAX(length(class)), 0) / 2"
    " FROM keys WHERE parent=?1",
    "SELECT count(*), COALESCE(MAX(length(fold)), 0) / 2, COALESCE(MAX(length(data)), 0)"
    " FROM vals WHERE key=?1",
    "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1",
    "SELECT id FROM keys WHERE parent=?1",
    "SELECT parent FROM keys WHERE id=?1",
    "DELETE FROM keys WHERE id=?1",
    "DELETE FROM vals WHERE key=?1",
};
static_assert(sizeof(kSqlText) / sizeof(kSqlText[0]) == 23);
}  // namespace

// One transaction on the hive's connection; rolled back unless committed.
class Hive::Txn {
 public:
  explicit Txn(Hive& h) : h_(h) {}
  ~Txn() {
    if (active_) {
      sqlite3_stmt* s = nullptr;
      if (h_.Prepare(kRollback, &s) == ERROR_SUCCESS) {
        sqlite3_step(s);
        sqlite3_reset(s);
      } else {
        sqlite3_exec(h_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
      }
    }
  }
  LONG Begin(bool write) { return Run(write ? kBeginWrite : kBegin, true); }
  LONG Commit() { return Run(kCommit, false); }

 private:
  LONG Run(Sql which, bool begin) {
    sqlite3_stmt* s = nullptr;
    LONG err = h_.Prepare(which, &s);
    if (err != ERROR_SUCCESS) return err;
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) {
      // A failed COMMIT leaves the transaction open: the destructor rolls it back.
      if (!begin && !sqlite3_get_autocommit(h_.db_)) active_ = true;
      return ErrorFromSqlite(rc);
    }
    active_ = begin;
    return ERROR_SUCCESS;
  }
  Hive& h_;
  bool active_ = false;
};

// The steps every operation on a key starts with: the hive's lock, a
// transaction (rolled back unless committed) and, when a key is named, the
// check that the key is still there. Error() tells the first that failed.
class Hive::Session {
 public:
  static constexpr int64_t kNoKey = 0;  // no key has id 0 (the root's parent)
  Session(Hive& h, bool write, int64_t key = kNoKey) : lock_(h.mu_), txn_(h) {
    err_ = txn_.Begin(write);
    if (err_ == ERROR_SUCCESS && key != kNoKey) err_ = h.KeyAlive(key);
  }
  LONG Error() const { return err_; }
  LONG Commit() { return txn_.Commit(); }

 private:
  std::lock_guard<std::mutex> lock_;
  Txn txn_;
  LONG err_;
};

// One run of a prepared statement with the id of a key (or row) bound as its
// first parameter; reset, with its bindings cleared, when it goes, so that
// it gives back its read snapshot before the transaction ends.
class Hive::Statement {
 public:
  Statement(Hive& h, Sql which, int64_t id) {
    err_ = h.Prepare(which, &s_);
    if (err_ == ERROR_SUCCESS) sqlite3_bind_int64(s_, 1, id);
    else s_ = nullptr;
  }
  ~Statement() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  LONG Error() const { return err_; }
  operator sqlite3_stmt*() const { return s_; }
  int Step() { return sqlite3_step(s_); }

 private:
  sqlite3_stmt* s_ = nullptr;
  LONG err_;
};

LONG Hive::Open(const std::string& path, int busyTimeoutMs, std::shared_ptr<Hive>* out) {
  std::shared_ptr<Hive> hive(new Hive);
  hive->path_ = path;
  hive->stmts_.assign(kSqlCount, nullptr);
  int rc = sqlite3_open_v2(path.c_str(), &hive->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return ErrorFromSqlite(rc == SQLITE_CANTOPEN ? SQLITE_IOERR : rc);
  sqlite3_extended_result_codes(hive->db_, 1);
  sqlite3_busy_timeout(hive->db_, busyTimeoutMs);
  sqlite3_db_config(hive->db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(hive->db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);

  auto userVersion = [&](int* v) -> LONG {
    sqlite3_stmt* s = nullptr;
    int r = sqlite3_prepare_v2(hive->db_, "PRAGMA user_version", -1, &s, nullptr);
    if (r != SQLITE_OK) return ErrorFromSqlite(r);
    r = sqlite3_step(s);
    *v = r == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
    sqlite3_finalize(s);
    return r == SQLITE_ROW ? ERROR_SUCCESS : ErrorFromSqlite(r);
  };
  auto countRows = [&](const char* sql, int64_t* n) -> LONG {
    sqlite3_stmt* s = nullptr;
    int r = sqlite3_prepare_v2(hive->db_, sql, -1, &s, nullptr);
    if (r != SQLITE_OK) return ErrorFromSqlite(r);
    r = sqlite3_step(s);
    *n = r == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_finalize(s);
    return r == SQLITE_ROW ? ERROR_SUCCESS : ErrorFromSqlite(r);
  };

  // Look before changing anything: a file that is not one of our hives (or
  // not a database at all) is left exactly as it is.
  int version = 0;
  LONG err = userVersion(&version);
  if (err != ERROR_SUCCESS) return err;
  if (version == 0) {
    int64_t tables = 0;
    if ((err = countRows("SELECT count(*) FROM sqlite_schema", &tables)) != ERROR_SUCCESS) return err;
    if (tables != 0) return ERROR_BADDB;
  } else if (version != kSchemaVersion) {
    return ERROR_BADDB;
  }

  // Write-ahead logging: readers never block the writer, and a commit is one
  // append to the log (synced), so an interrupted write never damages the file.
  rc = sqlite3_exec(hive->db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return ErrorFromSqlite(rc);

  if (version == 0) {
    // A new file (or one another process is setting up right now): make the
    // schema under the write lock, after looking again.
    Txn txn(*hive);
    if ((err = txn.Begin(true)) != ERROR_SUCCESS) return err;
    if ((err = userVersion(&version)) != ERROR_SUCCESS) return err;
    if (version == 0) {
      int64_t tables = 0;
      if ((err = countRows("SELECT count(*) FROM sqlite_schema", &tables)) != ERROR_SUCCESS) return err;
      if (tables != 0) return ERROR_BADDB;
      rc = sqlite3_exec(hive->db_, kSchema, nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) return ErrorFromSqlite(rc);
      std::string root = "INSERT INTO keys(id, parent, name, fold, class, written) VALUES(1, 0, '', x'', NULL, " +
                         std::to_string(NowFileTime()) + "); PRAGMA user_version=" +
                         std::to_string(kSchemaVersion) + ";";
      rc = sqlite3_exec(hive->db_, root.c_str(), nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) return ErrorFromSqlite(rc);
      version = kSchemaVersion;
    }
    if ((err = txn.Commit()) != ERROR_SUCCESS) return err;
  }
  if (version != kSchemaVersion) return ERROR_BADDB;
  int64_t roots = 0;
  if ((err = countRows("SELECT count(*) FROM keys WHERE id=1", &roots)) != ERROR_SUCCESS) return err;
  if (roots != 1) return ERROR_BADDB;
  // Prepare every statement now, so that a file whose tables do not match is
  // found here rather than halfway through some later call.
  for (int i = 0; i < kSqlCount; ++i) {
    sqlite3_stmt* s = nullptr;
    if ((err = hive->Prepare(static_cast<Sql>(i), &s)) != ERROR_SUCCESS) return err;
  }
  *out = std::move(hive);
  return ERROR_SUCCESS;
}

Hive::~Hive() {
  for (sqlite3_stmt* s : stmts_)
    if (s) sqlite3_finalize(s);
  if (db_) sqlite3_close_v2(db_);
}

LONG Hive::Prepare(Sql which, sqlite3_stmt** out) {
  sqlite3_stmt*& s = stmts_[which];
  if (!s) {
    int rc = sqlite3_prepare_v3(db_, kSqlText[which], -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) {
      s = nullptr;
      return ErrorFromSqlite(rc);
    }
  }
  *out = s;
  return ERROR_SUCCESS;
}

LONG Hive::KeyAlive(int64_t id) {
  Statement s(*this, kKeyAlive, id);
  if (s.Error() != ERROR_SUCCESS) return s.Error();
  int rc = s.Step();
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  return ErrorFromSqlite(rc);
}

LONG Hive::Touch(int64_t id) {
  Statement s(*this, kTouchKey, id);
  if (s.Error() != ERROR_SUCCESS) return s.Error();
  sqlite3_bind_int64(s, 2, static_cast<int64_t>(NowFileTime()));
  int rc = s.Step();
  return rc == SQLITE_DONE ? ERROR_SUCCESS : ErrorFromSqlite(rc);
}

LONG Hive::WalkLocked(int64_t base, const Name* comps, size_t n, size_t* found, int64_t* id) {
  LONG err = KeyAlive(base);
  if (err != ERROR_SUCCESS) return err;
  sqlite3_stmt* s = nullptr;
  if ((err = Prepare(kFindChild, &s)) != ERROR_SUCCESS) return err;
  int64_t cur = base;
  size_t i = 0;
  for (; i < n; ++i) {
    Reset r{s};
    sqlite3_bind_int64(s, 1, cur);
    BindBlob(s, 2, comps[i].fold);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
    cur = sqlite3_column_int64(s, 0);
  }
  *found = i;
  *id = cur;
  return ERROR_SUCCESS;
}

LONG Hive::Walk(int64_t base, const Name* comps, size_t n, size_t* found, int64_t* id) {
  Session session(*this, false);
  LONG err = session.Error();
  if (err != ERROR_SUCCESS) return err;
  if ((err = WalkLocked(base, comps, n, found, id)) != ERROR_SUCCESS) return err;
  return session.Commit();
}

LONG Hive::Find(int64_t base, const Name* comps, size_t n, int64_t* id) {
  size_t found = 0;
  int64_t reached = 0;
  LONG err = Walk(base, comps, n, &found, &reached);
  if (err != ERROR_SUCCESS) return err;
  if (found != n) return ERROR_FILE_NOT_FOUND;
  *id = reached;
  return ERROR_SUCCESS;
}

LONG Hive::Create(int64_t base, const Name* comps, size_t n, const std::u16string* cls, bool mayCreate,
                  int64_t* id, bool* created) {
  *created = false;
  // Most calls open a key that exists: look without taking the write lock.
  size_t found = 0;
  int64_t reached = 0;
  LONG err = Walk(base, comps, n, &found, &reached);
  if (err != ERROR_SUCCESS) return err;
  if (found == n) {
    *id = reached;
    return ERROR_SUCCESS;
  }
  if (!mayCreate) return ERROR_ACCESS_DENIED;

  Session session(*this, true);
  if ((err = session.Error()) != ERROR_SUCCESS) return err;
  if ((err = WalkLocked(base, comps, n, &found, &reached)) != ERROR_SUCCESS) return err;
  if (found < n) {
    sqlite3_stmt* s = nullptr;
    if ((err = Prepare(kInsertKey, &s)) != ERROR_SUCCESS) return err;
    const int64_t now = static_cast<int64_t>(NowFileTime());
    if ((err = Touch(reached)) != ERROR_SUCCESS) return err;
    for (size_t i = found; i < n; ++i) {
      Reset r{s};
      sqlite3_bind_int64(s, 1, reached);
      BindText(s, 2, comps[i].utf8);
      BindBlob(s, 3, comps[i].fold);
      if (i + 1 == n && cls && !cls->empty())
        sqlite3_bind_blob(s, 4, cls->data(), static_cast<int>(cls->size() * 2), SQLITE_TRANSIENT);
      else
        sqlite3_bind_null(s, 4);
      sqlite3_bind_int64(s, 5, now);
      int rc = sqlite3_step(s);
      if (rc != SQLITE_DONE) return ErrorFromSqlite(rc);
      reached = sqlite3_last_insert_rowid(db_);
    }
    *created = true;
  }
  if ((err = session.Commit()) != ERROR_SUCCESS) return err;
  *id = reached;
  return ERROR_SUCCESS;
}

LONG Hive::Exists(int64_t id) {
  std::lock_guard lock(mu_);
  return KeyAlive(id);
}

LONG Hive::QueryValue(int64_t key, const std::string& fold, DWORD* type, BYTE* data, DWORD* cb) {
  // One statement, no transaction: the join also tells a deleted key.
  std::lock_guard lock(mu_);
  Statement s(*this, kQueryValue, key);
  if (s.Error() != ERROR_SUCCESS) return s.Error();
  BindBlob(s, 2, fold);
  int rc = s.Step();
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
  if (sqlite3_column_type(s, 2) == SQLITE_NULL) return ERROR_FILE_NOT_FOUND;
  const DWORD t = static_cast<DWORD>(sqlite3_column_int64(s, 0));
  const void* p = sqlite3_column_blob(s, 1);
  const DWORD size = static_cast<DWORD>(sqlite3_column_bytes(s, 1));
  if (type) *type = t;
  if (!data) {
    if (cb) *cb = size;
    return ERROR_SUCCESS;
  }
  if (*cb < size) {
    *cb = size;
    return ERROR_MORE_DATA;
  }
  if (size) std::memcpy(data, p, size);
  *cb = size;
  return ERROR_SUCCESS;
}

LONG Hive::SetValue(int64_t key, const Name& name, DWORD type, const BYTE* data, DWORD cb) {
  Session session(*this, true, key);
  LONG err = session.Error();
  if (err != ERROR_SUCCESS) return err;
  {
    Statement s(*this, kUpsertValue, key);
    if (s.Error() != ERROR_SUCCESS) return s.Error();
    BindBlob(s, 2, name.fold);
    BindText(s, 3, name.utf8);
    sqlite3_bind_int64(s, 4, type);
    sqlite3_bind_blob(s, 5, cb ? static_cast<const void*>(data) : "", static_cast<int>(cb), SQLITE_STATIC);
    int rc = s.Step();
    if (rc != SQLITE_DONE) return ErrorFromSqlite(rc);
  }
  if ((err = Touch(key)) != ERROR_SUCCESS) return err;
  return session.Commit();
}

LONG Hive::DeleteValue(int64_t key, const std::string& fold) {
  Session session(*this, true, key);
  LONG err = session.Error();
  if (err != ERROR_SUCCESS) return err;
  {
    Statement s(*this, kDeleteValue, key);
    if (s.Error() != ERROR_SUCCESS) return s.Error();
    BindBlob(s, 2, fold);
    int rc = s.Step();
    if (rc != SQLITE_DONE) return ErrorFromSqlite(rc);
    if (sqlite3_changes(db_) == 0) return ERROR_FILE_NOT_FOUND;
  }
  if ((err = Touch(key)) != ERROR_SUCCESS) return err;
  return session.Commit();
}

LONG Hive::ValueAt(int64_t key, DWORD index, ValueRecord* out) {
  Session session(*this, false, key);
  if (session.Error() != ERROR_SUCCESS) return session.Error();
  {
    Statement s(*this, kValueAt, key);
    if (s.Error() != ERROR_SUCCESS) return s.Error();
    sqlite3_bind_int64(s, 2, index);
    int rc = s.Step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
    *out = ValueFromRow(s);
  }
  return session.Commit();
}

LONG Hive::Values(int64_t key, std::vector<ValueRecord>* out) {
  Session session(*this, false, key);
  if (session.Error() != ERROR_SUCCESS) return session.Error();
  {
    Statement s(*this, kValues, key);
    if (s.Error() != ERROR_SUCCESS) return s.Error();
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      out->push_back(ValueFromRow(s));
    }
    if (rc != SQLITE_DONE) return ErrorFromSqlite(rc);
  }
  return session.Commit();
}

LONG Hive::KeyAt(int64_t key, DWORD index, KeyRecord* out) {
  Session session(*this, false, key);
  if (session.Error() != ERROR_SUCCESS) return session.Error();
  {
    Statement s(*this, kKeyAt, key);
    if (s.Error() != ERROR_SUCCESS) return s.Error();
    sqlite3_bind_int64(s, 2, index);
    int rc = s.Step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
    *out = KeyFromRow(s);
  }
  return session.Commit();
}

LONG Hive::Keys(int64_t key, std::vector<KeyRecord>* out) {
  Session session(*this, false, key);
  if (session.Error() != ERROR_SUCCESS) return session.Error();
  {
    Statement s(*this, kKeys, key);
    if (s.Error() != ERROR_SUCCESS) return s.Error();
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      out->push_back(KeyFromRow(s));
    }
    if (rc != SQLITE_DONE) return ErrorFromSqlite(rc);
  }
  return session.Commit();
}

LONG Hive::Stats(int64_t key, KeyStats* out) {
  // The key's own row tells whether it is still there.
  Session session(*this, false);
  if (session.Error() != ERROR_SUCCESS) return session.Error();
  {
    Statement s(*this, kKeyClass, key);
    if (s.Error() != ERROR_SUCCESS) return s.Error();
    int rc = s.Step();
    if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
    if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
    out->cls = ColumnU16Blob(s, 0);
    out->written = static_cast<uint64_t>(sqlite3_column_int64(s, 1));
  }
  {
    Statement s(*this, kSubKeyStats, key);
    if (s.Error() != ERROR_SUCCESS) return s.Error();
    int rc = s.Step();
    if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
    out->subKeys = static_cast<DWORD>(sqlite3_column_int64(s, 0));
    out->maxSubKeyLen = static_cast<DWORD>(sqlite3_column_int64(s, 1));
    out->maxClassLen = static_cast<DWORD>(sqlite3_column_int64(s, 2));
  }
  {
    Statement s(*this, kValueStats, key);
    if (s.Error() != ERROR_SUCCESS) return s.Error();
    int rc = s.Step();
    if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
    out->values = static_cast<DWORD>(sqlite3_column_int64(s, 0));
    out->maxValueNameLen = static_cast<DWORD>(sqlite3_column_int64(s, 1));
    out->maxValueLen = static_cast<DWORD>(sqlite3_column_int64(s, 2));
  }
  return session.Commit();
}

LONG Hive::CollectSubtree(int64_t id, std::vector<int64_t>* ids) {
  sqlite3_stmt* s = nullptr;
  LONG err = Prepare(kChildren, &s);
  if (err != ERROR_SUCCESS) return err;
  // Breadth first: `ids` grows while it is walked.
  const size_t start = ids->size();
  ids->push_back(id);
  for (size_t i = start; i < ids->size(); ++i) {
    const int64_t cur = (*ids)[i];
    Reset r{s};
    sqlite3_bind_int64(s, 1, cur);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) ids->push_back(sqlite3_column_int64(s, 0));
    if (rc != SQLITE_DONE) return ErrorFromSqlite(rc);
  }
  return ERROR_SUCCESS;
}

LONG Hive::RemoveKeys(const std::vector<int64_t>& ids) {
  sqlite3_stmt* keys = nullptr;
  sqlite3_stmt* vals = nullptr;
  LONG err = Prepare(kDeleteKeyRow, &keys);
  if (err != ERROR_SUCCESS) return err;
  if ((err = Prepare(kDeleteKeyValues, &vals)) != ERROR_SUCCESS) return err;
  for (int64_t id : ids) {
    for (sqlite3_stmt* s : {vals, keys}) {
      Reset r{s};
      sqlite3_bind_int64(s, 1, id);
      int rc = sqlite3_step(s);
      if (rc != SQLITE_DONE) return ErrorFromSqlite(rc);
    }
  }
  return ERROR_SUCCESS;
}

LONG Hive::DeleteKey(int64_t base, const Name* comps, size_t n, bool tree) {
  Session session(*this, true);
  LONG err = session.Error();
  if (err != ERROR_SUCCESS) return err;
  size_t found = 0;
  int64_t id = 0;
  if ((err = WalkLocked(base, comps, n, &found, &id)) != ERROR_SUCCESS) return err;
  if (found != n) return ERROR_FILE_NOT_FOUND;
  if (id == kRoot) return ERROR_ACCESS_DENIED;
  if (!tree) {
    Statement s(*this, kHasChild, id);
    if (s.Error() != ERROR_SUCCESS) return s.Error();
    int rc = s.Step();
    if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
    if (rc != SQLITE_DONE) return ErrorFromSqlite(rc);
  }
  int64_t parent = 0;
  {
    Statement s(*this, kParentOf, id);
    if (s.Error() != ERROR_SUCCESS) return s.Error();
    int rc = s.Step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_KEY_DELETED : ErrorFromSqlite(rc);
    parent = sqlite3_column_int64(s, 0);
  }
  std::vector<int64_t> ids;
  if (tree) {
    if ((err = CollectSubtree(id, &ids)) != ERROR_SUCCESS) return err;
  } else {
    ids.push_back(id);
  }
  if ((err = RemoveKeys(ids)) != ERROR_SUCCESS) return err;
  if ((err = Touch(parent)) != ERROR_SUCCESS) return err;
  return session.Commit();
}

LONG Hive::DeleteContents(int64_t key) {
  Session session(*this, true, key);
  LONG err = session.Error();
  if (err != ERROR_SUCCESS) return err;
  std::vector<int64_t> ids;
  if ((err = CollectSubtree(key, &ids)) != ERROR_SUCCESS) return err;
  // ids[0] is the key itself: only its values go.
  {
    Statement s(*this, kDeleteKeyValues, key);
    if (s.Error() != ERROR_SUCCESS) return s.Error();
    int rc = s.Step();
    if (rc != SQLITE_DONE) return ErrorFromSqlite(rc);
  }
  ids.erase(ids.begin());
  if ((err = RemoveKeys(ids)) != ERROR_SUCCESS) return err;
  if ((err = Touch(key)) != ERROR_SUCCESS) return err;
  return session.Commit();
}

}  // namespace caldre::win32::regstore
