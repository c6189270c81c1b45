// The registry functions: key handles, predefined keys, the merged
// HKEY_CLASSES_ROOT view and the Windows argument and size rules, over the
// hive databases of reg_store.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <windows.h>

#include "nametext.h"
#include "reg_store.h"
#include "registry_internal.h"

namespace caldre::win32::registry {

using regstore::Hive;
using regstore::KeyRecord;
using regstore::KeyStats;
using regstore::Name;
using regstore::ValueRecord;

namespace {

constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;
constexpr DWORD kMaxValueBytes = 64u << 20;
constexpr int kDefaultBusyTimeoutMs = 10000;

enum HiveId { kUserHive = 0, kMachineHive = 1 };
const char* const kHiveFile[] = {"HKCU.db", "HKLM.db"};

// ---- hive databases --------------------------------------------------------

struct Hives {
  std::mutex mu;
  std::shared_ptr<Hive> hive[2];
  int busyTimeoutMs = kDefaultBusyTimeoutMs;
};

Hives& hives() {
  static Hives* h = new Hives;  // never destroyed: keys may be used during exit
  return *h;
}

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  return home && *home ? home : "/tmp";
}

bool MakeDirs(const std::string& dir) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = dir.find('/', pos + 1);
    cur = dir.substr(0, next);
    pos = next;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

LONG GetHive(HiveId which, std::shared_ptr<Hive>* out) {
  Hives& h = hives();
  std::lock_guard lock(h.mu);
  if (!h.hive[which]) {
    std::string dir = RegistryDir();
    if (!MakeDirs(dir)) return ERROR_REGISTRY_IO_FAILED;
    LONG err = Hive::Open(dir + "/" + kHiveFile[which], h.busyTimeoutMs, &h.hive[which]);
    if (err != ERROR_SUCCESS) {
      h.hive[which].reset();
      return err;
    }
  }
  *out = h.hive[which];
  return ERROR_SUCCESS;
}

// ---- key objects and handles -----------------------------------------------

// What a key handle names: a key of one hive, or a path in the merged
// classes view (resolved again at every call, as that view is by nature).
struct KeyObject {
  bool classes = false;
  std::shared_ptr<Hive> hive;
  int64_t id = 0;
  std::vector<Name> path;  // classes view: below Software\Classes
  REGSAM access = 0;
};
using KeyPtr = std::shared_ptr<const KeyObject>;

struct Slot {
  KeyPtr key;
  uint32_t generation = 1;
};

struct KeyTable {
  std::mutex mu;
  std::vector<Slot> slots;
  std::vector<uint32_t> free;
  size_t open = 0;
};

KeyTable& keyTable() {
  static KeyTable* t = new KeyTable;
  return *t;
}

// Handle values: bit 52 marks a key handle (so that it never decodes as a
// kernel handle), bits 26..45 hold the slot generation, bits 2..25 the slot
// index + 1. They never collide with the predefined keys' values.
constexpr uint64_t kKeyTag = uint64_t{1} << 52;
constexpr uint64_t kIndexMask = 0xFFFFFF;
constexpr uint64_t kGenMask = 0xFFFFF;

HKEY EncodeKey(uint32_t index, uint32_t generation) {
  uint64_t v = kKeyTag | ((generation & kGenMask) << 26) | ((static_cast<uint64_t>(index) + 1) << 2);
  return reinterpret_cast<HKEY>(static_cast<uintptr_t>(v));
}

Slot* FindSlot(KeyTable& t, HKEY h) {
  uint64_t v = reinterpret_cast<uintptr_t>(h);
  if ((v & ~(kKeyTag | (kGenMask << 26) | (kIndexMask << 2))) != 0 || !(v & kKeyTag)) return nullptr;
  uint64_t index = (v >> 2) & kIndexMask;
  if (index == 0 || index > t.slots.size()) return nullptr;
  Slot& s = t.slots[index - 1];
  if (!s.key || (s.generation & kGenMask) != ((v >> 26) & kGenMask)) return nullptr;
  return &s;
}

HKEY InsertKey(KeyPtr key) {
  KeyTable& t = keyTable();
  std::lock_guard lock(t.mu);
  uint32_t index;
  if (!t.free.empty()) {
    index = t.free.back();
    t.free.pop_back();
  } else {
    if (t.slots.size() >= kIndexMask) return nullptr;
    index = static_cast<uint32_t>(t.slots.size());
    t.slots.emplace_back();
  }
  t.slots[index].key = std::move(key);
  ++t.open;
  return EncodeKey(index, t.slots[index].generation);
}

bool IsPredefined(HKEY h) {
  return h == HKEY_CLASSES_ROOT || h == HKEY_CURRENT_USER || h == HKEY_LOCAL_MACHINE || h == HKEY_USERS;
}

// The object behind a handle; the predefined keys give full access.
LONG Resolve(HKEY h, KeyPtr* out) {
  if (h == HKEY_CURRENT_USER || h == HKEY_LOCAL_MACHINE) {
    auto key = std::make_shared<KeyObject>();
    LONG err = GetHive(h == HKEY_CURRENT_USER ? kUserHive : kMachineHive, &key->hive);
    if (err != ERROR_SUCCESS) return err;
    key->id = Hive::kRoot;
    key->access = KEY_ALL_ACCESS;
    *out = std::move(key);
    return ERROR_SUCCESS;
  }
  if (h == HKEY_CLASSES_ROOT) {
    auto key = std::make_shared<KeyObject>();
    key->classes = true;
    key->access = KEY_ALL_ACCESS;
    *out = std::move(key);
    return ERROR_SUCCESS;
  }
  KeyTable& t = keyTable();
  std::lock_guard lock(t.mu);
  Slot* s = FindSlot(t, h);
  if (!s) return ERROR_INVALID_HANDLE;
  *out = s->key;
  return ERROR_SUCCESS;
}

REGSAM NormalizeAccess(REGSAM sam) {
  REGSAM r = sam & ~static_cast<REGSAM>(KEY_WOW64_RES);  // one registry view
  if (r & (MAXIMUM_ALLOWED | GENERIC_ALL)) r |= KEY_ALL_ACCESS;
  if (r & GENERIC_READ) r |= KEY_READ;
  if (r & GENERIC_WRITE) r |= KEY_WRITE;
  if (r & GENERIC_EXECUTE) r |= KEY_EXECUTE;
  return r;
}

bool Allowed(const KeyObject& key, REGSAM need) { return (key.access & need) == need; }

LSTATUS Done(LONG rc) {
  if (rc != ERROR_SUCCESS) SetLastError(static_cast<DWORD>(rc));
  return rc;
}

// Splits a subkey path at backslashes. A leading backslash or an empty
// component is refused; one trailing backslash is allowed.
LONG ParsePath(LPCWSTR sub, std::vector<Name>* out) {
  out->clear();
  if (!sub || !*sub) return ERROR_SUCCESS;
  if (*sub == u'\\') return ERROR_BAD_PATHNAME;
  std::u16string_view rest(sub, nametext::Length(sub));
  while (!rest.empty()) {
    size_t cut = rest.find(u'\\');
    std::u16string_view part = rest.substr(0, cut);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    if (part.size() > kMaxKeyNameChars) return ERROR_INVALID_PARAMETER;
    out->push_back(Name::Of(part));
    if (cut == std::u16string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return ERROR_SUCCESS;
}

// ---- the merged classes view -----------------------------------------------

const std::vector<Name>& ClassesPrefix() {
  static const std::vector<Name>* p = new std::vector<Name>{Name::Of(u"Software"), Name::Of(u"Classes")};
  return *p;
}

std::vector<Name> ClassesPath(const std::vector<Name>& path) {
  std::vector<Name> full = ClassesPrefix();
  full.insert(full.end(), path.begin(), path.end());
  return full;
}

// One hive's part of a classes path: how much of it exists.
struct Layer {
  std::shared_ptr<Hive> hive;
  int64_t id = 0;     // deepest key found
  long depth = -1;    // components of the path found; -1 when Software\Classes is missing
  bool Has(size_t n) const { return depth == static_cast<long>(n); }
};

LONG WalkClasses(HiveId which, const std::vector<Name>& path, Layer* out) {
  LONG err = GetHive(which, &out->hive);
  if (err != ERROR_SUCCESS) return err;
  std::vector<Name> full = ClassesPath(path);
  size_t found = 0;
  if ((err = out->hive->Walk(Hive::kRoot, full.data(), full.size(), &found, &out->id)) != ERROR_SUCCESS) return err;
  out->depth = found < 2 ? -1 : static_cast<long>(found - 2);
  return ERROR_SUCCESS;
}

LONG WalkBoth(const std::vector<Name>& path, Layer* user, Layer* machine) {
  LONG err = WalkClasses(kUserHive, path, user);
  if (err != ERROR_SUCCESS) return err;
  return WalkClasses(kMachineHive, path, machine);
}

// The keys a read of a classes-view key looks at, the user's first.
// An empty list means the view's root with neither hive holding classes.
LONG ReadLayers(const KeyObject& key, std::vector<Layer>* out) {
  Layer user, machine;
  LONG err = WalkBoth(key.path, &user, &machine);
  if (err != ERROR_SUCCESS) return err;
  const size_t n = key.path.size();
  if (user.Has(n)) out->push_back(user);
  if (machine.Has(n)) out->push_back(machine);
  if (out->empty() && n != 0) return ERROR_KEY_DELETED;
  return ERROR_SUCCESS;
}

// Where a change through a classes-view key goes: the user's key when it
// exists, else the machine's; the view's root writes to the machine's
// Software\Classes.
LONG WriteTarget(const KeyObject& key, Layer* out) {
  const size_t n = key.path.size();
  if (n == 0) {
    LONG err = GetHive(kMachineHive, &out->hive);
    if (err != ERROR_SUCCESS) return err;
    bool created = false;
    const auto& prefix = ClassesPrefix();
    return out->hive->Create(Hive::kRoot, prefix.data(), prefix.size(), nullptr, true, &out->id, &created);
  }
  Layer user, machine;
  LONG err = WalkBoth(key.path, &user, &machine);
  if (err != ERROR_SUCCESS) return err;
  if (user.Has(n)) *out = user;
  else if (machine.Has(n)) *out = machine;
  else return ERROR_KEY_DELETED;
  return ERROR_SUCCESS;
}

LONG TargetFor(const KeyObject& key, Layer* out) {
  if (key.classes) return WriteTarget(key, out);
  out->hive = key.hive;
  out->id = key.id;
  return ERROR_SUCCESS;
}

LONG MergedValues(const std::vector<Layer>& layers, std::vector<ValueRecord>* out) {
  std::set<std::string> seen;
  for (const Layer& l : layers) {
    std::vector<ValueRecord> vals;
    LONG err = l.hive->Values(l.id, &vals);
    if (err != ERROR_SUCCESS) return err;
    for (auto& v : vals)
      if (seen.insert(v.fold).second) out->push_back(std::move(v));
  }
  return ERROR_SUCCESS;
}

LONG MergedKeys(const std::vector<Layer>& layers, std::vector<KeyRecord>* out) {
  std::map<std::string, KeyRecord> byFold;
  for (const Layer& l : layers) {
    std::vector<KeyRecord> keys;
    LONG err = l.hive->Keys(l.id, &keys);
    if (err != ERROR_SUCCESS) return err;
    for (auto& k : keys) byFold.try_emplace(k.fold, std::move(k));
  }
  for (auto& [fold, k] : byFold) out->push_back(std::move(k));
  return ERROR_SUCCESS;
}

// ---- copying results out ---------------------------------------------------

// Copies a name with its terminator into a buffer of *cch characters;
// ERROR_MORE_DATA (buffer untouched, *cch unchanged) when it does not fit.
LONG PutName(const std::u16string& name, LPWSTR buf, LPDWORD cch) {
  if (name.size() + 1 > *cch) return ERROR_MORE_DATA;
  std::memcpy(buf, name.data(), name.size() * sizeof(char16_t));
  buf[name.size()] = u'\0';
  *cch = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

LONG PutData(const std::string& data, LPBYTE buf, LPDWORD cb) {
  if (!cb) return ERROR_SUCCESS;
  const DWORD size = static_cast<DWORD>(data.size());
  if (!buf) {
    *cb = size;
    return ERROR_SUCCESS;
  }
  if (*cb < size) {
    *cb = size;
    return ERROR_MORE_DATA;
  }
  if (size) std::memcpy(buf, data.data(), size);
  *cb = size;
  return ERROR_SUCCESS;
}

void PutTime(uint64_t t, PFILETIME ft) {
  if (!ft) return;
  ft->dwLowDateTime = static_cast<DWORD>(t);
  ft->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

// ---- operations ------------------------------------------------------------

LONG OpenKey(HKEY hKey, LPCWSTR lpSubKey, REGSAM sam, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  KeyPtr base;
  LONG err = Resolve(hKey, &base);
  if (err != ERROR_SUCCESS) return err;
  std::vector<Name> path;
  if ((err = ParsePath(lpSubKey, &path)) != ERROR_SUCCESS) return err;
  auto key = std::make_shared<KeyObject>();
  key->access = NormalizeAccess(sam);
  if (base->classes) {
    key->classes = true;
    key->path = base->path;
    key->path.insert(key->path.end(), path.begin(), path.end());
    Layer user, machine;
    if ((err = WalkBoth(key->path, &user, &machine)) != ERROR_SUCCESS) return err;
    const size_t own = base->path.size(), full = key->path.size();
    if (own != 0 && user.depth < static_cast<long>(own) && machine.depth < static_cast<long>(own))
      return ERROR_KEY_DELETED;
    if (full != 0 && !user.Has(full) && !machine.Has(full)) return ERROR_FILE_NOT_FOUND;
  } else {
    key->hive = base->hive;
    if ((err = base->hive->Find(base->id, path.data(), path.size(), &key->id)) != ERROR_SUCCESS) return err;
  }
  HKEY h = InsertKey(std::move(key));
  if (!h) return ERROR_NO_SYSTEM_RESOURCES;
  *phkResult = h;
  return ERROR_SUCCESS;
}

LONG CreateKey(HKEY hKey, LPCWSTR lpSubKey, LPWSTR lpClass, DWORD dwOptions, REGSAM sam, PHKEY phkResult,
               LPDWORD lpdwDisposition) {
  if (!phkResult || !lpSubKey) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  if (dwOptions & (REG_OPTION_VOLATILE | REG_OPTION_CREATE_LINK)) return ERROR_NOT_SUPPORTED;
  if (dwOptions & ~static_cast<DWORD>(REG_OPTION_BACKUP_RESTORE | REG_OPTION_OPEN_LINK))
    return ERROR_INVALID_PARAMETER;
  KeyPtr base;
  LONG err = Resolve(hKey, &base);
  if (err != ERROR_SUCCESS) return err;
  std::vector<Name> path;
  if ((err = ParsePath(lpSubKey, &path)) != ERROR_SUCCESS) return err;
  std::u16string cls = lpClass ? std::u16string(lpClass, nametext::Length(lpClass)) : std::u16string();
  const bool mayCreate = Allowed(*base, KEY_CREATE_SUB_KEY);
  auto key = std::make_shared<KeyObject>();
  key->access = NormalizeAccess(sam);
  bool created = false;
  if (base->classes) {
    key->classes = true;
    key->path = base->path;
    key->path.insert(key->path.end(), path.begin(), path.end());
    Layer user, machine;
    if ((err = WalkBoth(key->path, &user, &machine)) != ERROR_SUCCESS) return err;
    const long own = static_cast<long>(base->path.size());
    const size_t full = key->path.size();
    if (own != 0 && user.depth < own && machine.depth < own) return ERROR_KEY_DELETED;
    if (full != 0 && !user.Has(full) && !machine.Has(full)) {
      // A new key goes where its deepest existing ancestor's changes go: to
      // the user's classes when that ancestor is there, else the machine's.
      const long deepest = std::max(user.depth, machine.depth);
      Layer& target = (deepest > 0 && user.depth == deepest) ? user : machine;
      std::vector<Name> abs = ClassesPath(key->path);
      int64_t id = 0;
      if ((err = target.hive->Create(Hive::kRoot, abs.data(), abs.size(), &cls, mayCreate, &id, &created)) !=
          ERROR_SUCCESS)
        return err;
    }
  } else {
    key->hive = base->hive;
    if ((err = base->hive->Create(base->id, path.data(), path.size(), &cls, mayCreate, &key->id, &created)) !=
        ERROR_SUCCESS)
      return err;
  }
  HKEY h = InsertKey(std::move(key));
  if (!h) return ERROR_NO_SYSTEM_RESOURCES;
  *phkResult = h;
  if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LONG QueryValue(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                LPDWORD lpcbData) {
  if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  KeyPtr key;
  LONG err = Resolve(hKey, &key);
  if (err != ERROR_SUCCESS) return err;
  if (!Allowed(*key, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  const size_t len = nametext::Length(lpValueName);
  const std::string fold = nametext::FoldKey(std::u16string_view(lpValueName ? lpValueName : u"", len));
  if (!key->classes) {
    if (len > kMaxValueNameChars) {
      err = key->hive->Exists(key->id);
      return err == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : err;
    }
    return key->hive->QueryValue(key->id, fold, lpType, lpData, lpcbData);
  }
  std::vector<Layer> layers;
  if ((err = ReadLayers(*key, &layers)) != ERROR_SUCCESS) return err;
  for (const Layer& l : layers) {
    err = l.hive->QueryValue(l.id, fold, lpType, lpData, lpcbData);
    if (err != ERROR_FILE_NOT_FOUND) return err;
  }
  return ERROR_FILE_NOT_FOUND;
}

LONG SetValue(HKEY hKey, LPCWSTR lpValueName, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  if (!lpData && cbData) return ERROR_NOACCESS;
  const size_t len = nametext::Length(lpValueName);
  if (len > kMaxValueNameChars) return ERROR_INVALID_PARAMETER;
  if (cbData > kMaxValueBytes) return ERROR_NO_SYSTEM_RESOURCES;
  KeyPtr key;
  LONG err = Resolve(hKey, &key);
  if (err != ERROR_SUCCESS) return err;
  if (!Allowed(*key, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  Layer target;
  if ((err = TargetFor(*key, &target)) != ERROR_SUCCESS) return err;
  Name name = Name::Of(std::u16string_view(lpValueName ? lpValueName : u"", len));
  return target.hive->SetValue(target.id, name, dwType, lpData, cbData);
}

LONG DeleteValue(HKEY hKey, LPCWSTR lpValueName) {
  KeyPtr key;
  LONG err = Resolve(hKey, &key);
  if (err != ERROR_SUCCESS) return err;
  if (!Allowed(*key, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  Layer target;
  if ((err = TargetFor(*key, &target)) != ERROR_SUCCESS) return err;
  const size_t len = nametext::Length(lpValueName);
  return target.hive->DeleteValue(target.id,
                                  nametext::FoldKey(std::u16string_view(lpValueName ? lpValueName : u"", len)));
}

LONG EnumValue(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
               LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  KeyPtr key;
  LONG err = Resolve(hKey, &key);
  if (err != ERROR_SUCCESS) return err;
  if (!Allowed(*key, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  ValueRecord v;
  if (!key->classes) {
    if ((err = key->hive->ValueAt(key->id, dwIndex, &v)) != ERROR_SUCCESS) return err;
  } else {
    std::vector<Layer> layers;
    if ((err = ReadLayers(*key, &layers)) != ERROR_SUCCESS) return err;
    std::vector<ValueRecord> all;
    if ((err = MergedValues(layers, &all)) != ERROR_SUCCESS) return err;
    if (dwIndex >= all.size()) return ERROR_NO_MORE_ITEMS;
    v = std::move(all[dwIndex]);
  }
  if ((err = PutName(v.name, lpValueName, lpcchValueName)) != ERROR_SUCCESS) return err;
  if (lpType) *lpType = v.type;
  return PutData(v.data, lpData, lpcbData);
}

LONG EnumKey(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPWSTR lpClass,
             LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  if (!lpName || !lpcchName || lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
  KeyPtr key;
  LONG err = Resolve(hKey, &key);
  if (err != ERROR_SUCCESS) return err;
  if (!Allowed(*key, KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  KeyRecord k;
  if (!key->classes) {
    if ((err = key->hive->KeyAt(key->id, dwIndex, &k)) != ERROR_SUCCESS) return err;
  } else {
    std::vector<Layer> layers;
    if ((err = ReadLayers(*key, &layers)) != ERROR_SUCCESS) return err;
    std::vector<KeyRecord> all;
    if ((err = MergedKeys(layers, &all)) != ERROR_SUCCESS) return err;
    if (dwIndex >= all.size()) return ERROR_NO_MORE_ITEMS;
    k = std::move(all[dwIndex]);
  }
  if ((err = PutName(k.name, lpName, lpcchName)) != ERROR_SUCCESS) return err;
  if (lpClass && (err = PutName(k.cls, lpClass, lpcchClass)) != ERROR_SUCCESS) return err;
  PutTime(k.written, lpftLastWriteTime);
  return ERROR_SUCCESS;
}

LONG QueryInfo(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
               LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen,
               LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
  if (lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
  KeyPtr key;
  LONG err = Resolve(hKey, &key);
  if (err != ERROR_SUCCESS) return err;
  if (!Allowed(*key, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  KeyStats st;
  if (!key->classes) {
    if ((err = key->hive->Stats(key->id, &st)) != ERROR_SUCCESS) return err;
  } else {
    std::vector<Layer> layers;
    if ((err = ReadLayers(*key, &layers)) != ERROR_SUCCESS) return err;
    if (!layers.empty() && (err = layers[0].hive->Stats(layers[0].id, &st)) != ERROR_SUCCESS) return err;
    std::vector<KeyRecord> keys;
    std::vector<ValueRecord> vals;
    if ((err = MergedKeys(layers, &keys)) != ERROR_SUCCESS) return err;
    if ((err = MergedValues(layers, &vals)) != ERROR_SUCCESS) return err;
    st.subKeys = static_cast<DWORD>(keys.size());
    st.maxSubKeyLen = st.maxClassLen = 0;
    for (const auto& k : keys) {
      st.maxSubKeyLen = std::max<DWORD>(st.maxSubKeyLen, static_cast<DWORD>(k.name.size()));
      st.maxClassLen = std::max<DWORD>(st.maxClassLen, static_cast<DWORD>(k.cls.size()));
    }
    st.values = static_cast<DWORD>(vals.size());
    st.maxValueNameLen = st.maxValueLen = 0;
    for (const auto& v : vals) {
      st.maxValueNameLen = std::max<DWORD>(st.maxValueNameLen, static_cast<DWORD>(v.name.size()));
      st.maxValueLen = std::max<DWORD>(st.maxValueLen, static_cast<DWORD>(v.data.size()));
    }
  }
  if (lpClass && (err = PutName(st.cls, lpClass, lpcchClass)) != ERROR_SUCCESS) {
    *lpcchClass = static_cast<DWORD>(st.cls.size());
    return err;
  }
  if (!lpClass && lpcchClass) *lpcchClass = static_cast<DWORD>(st.cls.size());
  if (lpcSubKeys) *lpcSubKeys = st.subKeys;
  if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = st.maxSubKeyLen;
  if (lpcbMaxClassLen) *lpcbMaxClassLen = st.maxClassLen;
  if (lpcValues) *lpcValues = st.values;
  if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = st.maxValueNameLen;
  if (lpcbMaxValueLen) *lpcbMaxValueLen = st.maxValueLen;
  if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
  PutTime(st.written, lpftLastWriteTime);
  return ERROR_SUCCESS;
}

LONG DeleteKey(HKEY hKey, LPCWSTR lpSubKey, bool tree) {
  KeyPtr key;
  LONG err = Resolve(hKey, &key);
  if (err != ERROR_SUCCESS) return err;
  std::vector<Name> path;
  if ((err = ParsePath(lpSubKey, &path)) != ERROR_SUCCESS) return err;
  if (!key->classes) return key->hive->DeleteKey(key->id, path.data(), path.size(), tree);
  std::vector<Name> full = key->path;
  full.insert(full.end(), path.begin(), path.end());
  if (full.empty()) return ERROR_ACCESS_DENIED;
  Layer user, machine;
  if ((err = WalkBoth(full, &user, &machine)) != ERROR_SUCCESS) return err;
  const long own = static_cast<long>(key->path.size());
  if (own != 0 && user.depth < own && machine.depth < own) return ERROR_KEY_DELETED;
  Layer* target = user.Has(full.size()) ? &user : machine.Has(full.size()) ? &machine : nullptr;
  if (!target) return ERROR_FILE_NOT_FOUND;
  std::vector<Name> abs = ClassesPath(full);
  return target->hive->DeleteKey(Hive::kRoot, abs.data(), abs.size(), tree);
}

}  // namespace

void ResetHivesForTesting(int busyTimeoutMs) {
  Hives& h = hives();
  std::lock_guard lock(h.mu);
  h.hive[0].reset();
  h.hive[1].reset();
  h.busyTimeoutMs = busyTimeoutMs > 0 ? busyTimeoutMs : kDefaultBusyTimeoutMs;
}

std::string RegistryDir() {
  const char* dir = std::getenv("CALDRE_REGISTRY_DIR");
  if (dir && *dir) return dir;
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data == '/') return std::string(data) + "/caldre/registry";
  return HomeDir() + "/.local/share/caldre/registry";
}

size_t OpenKeyCount() {
  KeyTable& t = keyTable();
  std::lock_guard lock(t.mu);
  return t.open;
}

}  // namespace caldre::win32::registry

using namespace caldre::win32::registry;

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*ulOptions*/, REGSAM samDesired, PHKEY phkResult) {
  return Done(OpenKey(hKey, lpSubKey, samDesired, phkResult));
}

LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  if (phkResult && (!lpSubKey || !*lpSubKey)) {
    // As documented: the same handle comes back.
    KeyPtr key;
    LONG err = Resolve(hKey, &key);
    if (err == ERROR_SUCCESS) *phkResult = hKey;
    return Done(err);
  }
  return Done(OpenKey(hKey, lpSubKey, MAXIMUM_ALLOWED, phkResult));
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*Reserved*/, LPWSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, const SECURITY_ATTRIBUTES* /*lpSecurityAttributes*/, PHKEY phkResult,
                        LPDWORD lpdwDisposition) {
  return Done(CreateKey(hKey, lpSubKey, lpClass, dwOptions, samDesired, phkResult, lpdwDisposition));
}

LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  if (phkResult && (!lpSubKey || !*lpSubKey)) {
    KeyPtr key;
    LONG err = Resolve(hKey, &key);
    if (err == ERROR_SUCCESS) *phkResult = hKey;
    return Done(err);
  }
  return Done(CreateKey(hKey, lpSubKey, nullptr, REG_OPTION_NON_VOLATILE, MAXIMUM_ALLOWED, phkResult, nullptr));
}

LSTATUS RegCloseKey(HKEY hKey) {
  if (IsPredefined(hKey)) return ERROR_SUCCESS;
  KeyPtr dropped;  // released outside the table lock
  {
    KeyTable& t = keyTable();
    std::lock_guard lock(t.mu);
    Slot* s = FindSlot(t, hKey);
    if (!s) return Done(ERROR_INVALID_HANDLE);
    dropped = std::move(s->key);
    s->key.reset();
    s->generation = (s->generation + 1) & kGenMask;
    if (s->generation == 0) s->generation = 1;
    t.free.push_back(static_cast<uint32_t>(s - t.slots.data()));
    --t.open;
  }
  return ERROR_SUCCESS;
}

LSTATUS RegFlushKey(HKEY hKey) {
  // Every change is committed (and synced) by the call that makes it.
  KeyPtr key;
  return Done(Resolve(hKey, &key));
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  return Done(QueryValue(hKey, lpValueName, lpReserved, lpType, lpData, lpcbData));
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD /*Reserved*/, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
  return Done(SetValue(hKey, lpValueName, dwType, lpData, cbData));
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) { return Done(DeleteValue(hKey, lpValueName)); }

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  return Done(EnumKey(hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass, lpftLastWriteTime));
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  return Done(EnumValue(hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData, lpcbData));
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime) {
  return Done(QueryInfo(hKey, lpClass, lpcchClass, lpReserved, lpcSubKeys, lpcbMaxSubKeyLen, lpcbMaxClassLen,
                        lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen, lpcbSecurityDescriptor,
                        lpftLastWriteTime));
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  if (!lpSubKey) return Done(ERROR_INVALID_PARAMETER);
  return Done(DeleteKey(hKey, lpSubKey, false));
}

LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM /*samDesired*/, DWORD /*Reserved*/) {
  return RegDeleteKeyW(hKey, lpSubKey);
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  if (lpSubKey && *lpSubKey) return Done(DeleteKey(hKey, lpSubKey, true));
  // No subkey: the key's values and subkeys go, the key stays.
  KeyPtr key;
  LONG err = Resolve(hKey, &key);
  if (err != ERROR_SUCCESS) return Done(err);
  if (!Allowed(*key, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE)) return Done(ERROR_ACCESS_DENIED);
  Layer target;
  if ((err = TargetFor(*key, &target)) != ERROR_SUCCESS) return Done(err);
  return Done(target.hive->DeleteContents(target.id));
}
