// The namespace of named kernel objects. Names are case-sensitive, as
// kernel object names are on Windows; "Local\" is the default namespace and
// may be written or left out; "Global\" is a namespace of its own. Any other
// backslash is a path that does not exist.
//
// The table maps each name to this process's object of that name (weakly:
// the handles own it). For kinds shared between processes the object wraps
// the shared state, which the table finds or makes when the process has no
// object of that name yet.
#include "objnames.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "syncobj.h"

namespace caldre::win32 {
namespace {

struct NameTable {
  std::mutex lock;
  std::unordered_map<std::u16string, std::weak_ptr<KernelObject>> objects;
  size_t sweepAt = 64;
};

NameTable& Names() {
  static NameTable* table = new NameTable;
  return *table;
}

// The key of a name, or false with the last error set.
bool NameKey(LPCWSTR name, std::u16string* key) {
  std::u16string text(name);
  if (text.size() > MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  static const std::u16string kLocal = u"Local\\";
  static const std::u16string kGlobal = u"Global\\";
  size_t start = 0;
  std::u16string prefix;
  if (text.compare(0, kLocal.size(), kLocal) == 0) {
    start = kLocal.size();
  } else if (text.compare(0, kGlobal.size(), kGlobal) == 0) {
    start = kGlobal.size();
    prefix = kGlobal;
  }
  if (text.find(u'\\', start) != std::u16string::npos) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  *key = prefix + text.substr(start);
  return true;
}

void SweepLocked(NameTable& t) {
  if (t.objects.size() < t.sweepAt) return;
  for (auto it = t.objects.begin(); it != t.objects.end();) {
    if (it->second.expired()) {
      it = t.objects.erase(it);
    } else {
      ++it;
    }
  }
  t.sweepAt = t.objects.size() * 2 + 64;
}

// This process's object of a name, made around the shared state when the
// process has none yet. Table lock held.
std::shared_ptr<KernelObject> FindOrShare(NameTable& t, const std::u16string& key, ObjectKind kind,
                                          const SharedInit* create, bool* existed) {
  auto it = t.objects.find(key);
  if (it != t.objects.end()) {
    if (auto object = it->second.lock()) {
      if (object->Kind() != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      *existed = true;
      return object;
    }
  }
  DWORD error = ERROR_SUCCESS;
  auto shared = OpenSharedObject(key, kind, create, existed, &error);
  if (!shared) {
    SetLastError(error);
    return nullptr;
  }
  auto object = MakeSharedKindObject(kind, std::move(shared));
  SweepLocked(t);
  t.objects[key] = object;
  return object;
}

}  // namespace

std::shared_ptr<KernelObject> CreateOrOpenNamedObject(LPCWSTR name, ObjectKind kind, const ObjectFactory& make,
                                                      bool* existed, const SharedInit* shared) {
  std::u16string key;
  if (!NameKey(name, &key)) return nullptr;
  NameTable& t = Names();
  std::lock_guard guard(t.lock);
  if (shared && IsSharedKind(kind)) return FindOrShare(t, key, kind, shared, existed);
  auto it = t.objects.find(key);
  if (it != t.objects.end()) {
    if (auto object = it->second.lock()) {
      if (object->Kind() != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      *existed = true;
      return object;
    }
  }
  auto object = make();
  if (!object) return nullptr;
  SweepLocked(t);
  t.objects[key] = object;
  *existed = false;
  return object;
}

std::shared_ptr<KernelObject> OpenNamedObject(LPCWSTR name, ObjectKind kind) {
  std::u16string key;
  if (!NameKey(name, &key)) return nullptr;
  NameTable& t = Names();
  std::lock_guard guard(t.lock);
  if (IsSharedKind(kind)) {
    bool existed = false;
    return FindOrShare(t, key, kind, nullptr, &existed);
  }
  auto it = t.objects.find(key);
  std::shared_ptr<KernelObject> object = it == t.objects.end() ? nullptr : it->second.lock();
  if (!object) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (object->Kind() != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

HANDLE OpenObjectHandle(LPCWSTR name, ObjectKind kind) {
  if (!name || !name[0]) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = OpenNamedObject(name, kind);
  if (!object) return nullptr;
  HANDLE h = InsertHandle(object);
  if (!h) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return h;
}

HANDLE CreateObjectHandle(LPCWSTR name, ObjectKind kind, const ObjectFactory& make,
                          const std::function<void(KernelObject&)>& created, const SharedInit* shared) {
  bool existed = false;
  std::shared_ptr<KernelObject> object;
  if (name == nullptr || name[0] == 0) {
    object = make();
  } else {
    object = CreateOrOpenNamedObject(name, kind, make, &existed, shared);
    if (!object) return nullptr;
  }
  if (!object) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HANDLE h = InsertHandle(object);
  if (!h) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (!existed && created) created(*object);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

}  // namespace caldre::win32
