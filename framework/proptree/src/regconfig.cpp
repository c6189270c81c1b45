// Configuration from the settings store and the registry.
#include "proptree/regconfig.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <atlbase.h>
#include <oleauto.h>

#include <typelib/frames.h>

#include "proptree/nodepath.h"
#include "runtime/runtimeobj.h"
#include "proptree/valueparse.h"
#include "proptree/xmltext.h"
#include "ptutil.h"

using namespace caldre::proptree::detail;

namespace XMLParse {

namespace {

class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// Whole-text integer readings: the text is exactly what "%d" (or "%lld")
// writes for its value.
bool DecimalText(const std::u16string& t, int64_t* value) {
  if (t.empty() || t.size() > 20) return false;
  OLECHAR* end = nullptr;
  const int64_t v = wcstoll(t.c_str(), &end, 10);
  if (!end || *end) return false;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  if (Utf16(buf) != t) return false;
  *value = v;
  return true;
}

bool Hex64Text(const std::u16string& t, int64_t* value) {
  if (t.size() != 18) return false;
  OLECHAR* end = nullptr;
  const uint64_t v = wcstoull(t.c_str(), &end, 0);
  if (!end || *end) return false;
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016llX", static_cast<unsigned long long>(v));
  if (Utf16(buf) != t) return false;
  *value = static_cast<int64_t>(v);
  return true;
}

// A value as the key holds it (REG_NONE when it holds none).
struct StoredValue {
  DWORD type = REG_NONE;
  std::vector<uint8_t> bytes;
};

StoredValue StoredRead(HKEY key, const OLECHAR* name) {
  StoredValue v;
  v.bytes.resize(256);
  for (;;) {
    DWORD size = static_cast<DWORD>(v.bytes.size());
    const LSTATUS st = RegQueryValueExW(key, name, nullptr, &v.type, v.bytes.data(), &size);
    if (st == ERROR_MORE_DATA && size > v.bytes.size()) {
      v.bytes.resize(size);  // grown meanwhile: asked again
      continue;
    }
    if (st != ERROR_SUCCESS) return StoredValue{};
    v.bytes.resize(size);
    return v;
  }
}

// Writes a value unless the key holds it already, with its type and bytes:
// an object writes its settings back each time it is made, and the store
// makes every changed value durable on its own.
void SetValueIfChanged(HKEY key, const OLECHAR* name, const StoredValue& old, DWORD type, const void* data,
                       DWORD size) {
  if (old.type == type && old.bytes.size() == size && std::memcmp(old.bytes.data(), data, size) == 0) return;
  RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
}

void WriteText(HKEY key, const OLECHAR* name, const StoredValue& old, DWORD type, const std::u16string& text) {
  SetValueIfChanged(key, name, old, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(OLECHAR)));
}

void WriteValue(HKEY key, const std::u16string& name, const std::u16string& text) {
  // The value as it is now, if any: its type is kept.
  const StoredValue old = StoredRead(key, name.c_str());
  const DWORD oldType = old.type;
  int64_t v = 0;
  const bool dec = DecimalText(text, &v);
  if (oldType == REG_DWORD && dec && v >= INT32_MIN && v <= UINT32_MAX) {
    const DWORD d = static_cast<DWORD>(v);
    SetValueIfChanged(key, name.c_str(), old, REG_DWORD, &d, sizeof d);
    return;
  }
  if (oldType == REG_QWORD && (dec || Hex64Text(text, &v))) {
    const uint64_t q = static_cast<uint64_t>(v);
    SetValueIfChanged(key, name.c_str(), old, REG_QWORD, &q, sizeof q);
    return;
  }
  if (oldType == REG_SZ || oldType == REG_EXPAND_SZ) {
    WriteText(key, name.c_str(), old, oldType, text);
    return;
  }
  if (dec && v >= 0 && v <= INT32_MAX) {
    const DWORD d = static_cast<DWORD>(v);
    SetValueIfChanged(key, name.c_str(), old, REG_DWORD, &d, sizeof d);
    return;
  }
  if (Hex64Text(text, &v) && v >= 0) {
    const uint64_t q = static_cast<uint64_t>(v);
    SetValueIfChanged(key, name.c_str(), old, REG_QWORD, &q, sizeof q);
    return;
  }
  WriteText(key, name.c_str(), old, REG_SZ, text);
}

void WriteTree(HKEY key, CoXMLNode* node, const OLECHAR* prefix) {
  const std::u16string pre = prefix ? prefix : u"";
  const std::u16string join = pre.empty() ? u"" : pre + u".";
  std::vector<CoXMLNode::AttributePair> attrs;
  node->NodeAttributesSnapshot(attrs, nullptr);
  for (const auto& a : attrs) WriteValue(key, join + a.name, a.value);
  if (!prefix) return;
  for (const XMLNodePtr& child : node->NodeChildrenGet()) {
    if (child->IsText()) continue;
    const std::u16string name = join + child->NodeNameCopy();
    std::u16string text;
    child->NodeTextGet(0, &text);
    if (!text.empty()) WriteValue(key, name, text);
    WriteTree(key, child.Get(), name.c_str());
  }
}

}  // namespace

namespace {

class RuntimeStore : public ConfigSettingsStore {
 public:
  HRESULT LoadSettings(const OLECHAR* key, std::u16string* list) override {
    BSTR text = nullptr;
    const HRESULT hr = ConfigSettingsLoad(key, &text);
    if (list) list->assign(text ? text : u"", text ? SysStringLen(text) : 0);
    SysFreeString(text);
    return hr;
  }
  HRESULT SaveSettings(const OLECHAR* key, const OLECHAR* list) override { return ConfigSettingsSave(key, list); }
};

}  // namespace

ConfigSettingsStore* RuntimeSettingsStore() {
  static RuntimeStore store;
  return &store;
}

HRESULT ConfigSettingsSave(const OLECHAR* key, const OLECHAR* list) {
  IKXFactory* runtime = KXFactoryGet();
  if (!runtime) return E_NOINTERFACE;
  CComPtr<IKXConfig> config;
  if (FAILED(runtime->QueryInterface(__uuidof(IKXConfig), reinterpret_cast<void**>(&config))) || !config) {
    return E_NOINTERFACE;
  }
  CComBSTR k(key);
  CComBSTR l(list);
  return config->SaveSettings(k, l);
}

HRESULT RegistryWriteBack(CoXMLNode* node, HKEY root, const OLECHAR* keyName, const OLECHAR* prefix) {
  if (!node) return E_POINTER;
  Key key;
  const LSTATUS st = RegCreateKeyExW(root, keyName, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, key.out(), nullptr);
  if (st != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<uint32_t>(st));
  std::u16string text;
  node->NodeTextGet(0, &text);
  if (!text.empty()) WriteText(key.get(), u"", StoredRead(key.get(), u""), REG_SZ, text);
  WriteTree(key.get(), node, prefix);
  return S_OK;
}

HRESULT LoadFromRegistry(CoXMLNode* node, HKEY root, const OLECHAR* keyName, bool writeBack, bool pathMode,
                         ConfigSettingsStore* store) {
  if (!node) return S_OK;
  std::u16string list;
  const HRESULT hr = store ? store->LoadSettings(keyName, &list) : E_NOINTERFACE;
  if (hr != S_FALSE && hr != E_NOINTERFACE) {
    if (FAILED(hr)) {
      // The store could not be read: writing the defaults back now would
      // replace the settings it holds. Nothing is overlaid or written.
      return S_OK;
    }
    if (!list.empty()) NodeAttributesParse(node, list.c_str(), nullptr, false, eKUT_Update, true);
    if (writeBack) {
      std::u16string own;
      NodeAttributesSave(node, &own);
      store->SaveSettings(keyName, own.c_str());
    }
    return S_OK;
  }

  Key key;
  if (RegOpenKeyExW(root, keyName, 0, KEY_READ, key.out()) == ERROR_SUCCESS) {
    DWORD maxName = 0;
    DWORD maxData = 0;
    RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName, &maxData,
                     nullptr, nullptr);
    std::vector<OLECHAR> name(std::max<DWORD>(maxName + 1, 520));
    std::vector<uint8_t> data(std::max<DWORD>(maxData + 2, 64));
    for (DWORD index = 0;;) {
      DWORD nameLength = static_cast<DWORD>(name.size());
      DWORD dataSize = static_cast<DWORD>(data.size() - 2);
      DWORD type = REG_NONE;
      const LSTATUS st = RegEnumValueW(key.get(), index, name.data(), &nameLength, nullptr, &type, data.data(), &dataSize);
      if (st == ERROR_MORE_DATA) {
        // A value that grew since the key was asked: larger buffers, same index.
        if (name.size() < 32768) name.resize(32768);
        data.resize(std::max<size_t>(data.size() * 2, dataSize + 2u));
        if (data.size() > (64u << 20)) break;
        continue;
      }
      if (st != ERROR_SUCCESS) break;
      ++index;
      if (nameLength == 0) continue;
      std::u16string valueName(name.data(), nameLength);
      if (pathMode) {
        std::u16string converted;
        for (OLECHAR c : valueName) {
          if (c == u'.') converted += u"::";
          else converted += c;
        }
        valueName.swap(converted);
      }
      std::u16string text;
      char buf[32];
      if (type == REG_DWORD && dataSize >= 4) {
        int32_t v;
        std::memcpy(&v, data.data(), 4);
        std::snprintf(buf, sizeof buf, "%d", v);
        text = Utf16(buf);
      } else if (type == REG_QWORD && dataSize >= 8) {
        int64_t v;
        std::memcpy(&v, data.data(), 8);
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
        text = Utf16(buf);
      } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
        data[dataSize] = 0;
        data[dataSize + 1] = 0;
        const OLECHAR* s = reinterpret_cast<const OLECHAR*>(data.data());
        text.assign(s, WLen(s) < dataSize / 2 ? WLen(s) : dataSize / 2);
      } else {
        continue;
      }
      if (pathMode && valueName.find(u"::") == std::u16string::npos) {
        NodeValueSetByPath(node, valueName.c_str(), text.c_str(), false);
      } else {
        NodeAttributeStringSet(node, valueName.c_str(), text.c_str(), true, false, -1);
      }
    }
  }
  if (writeBack) RegistryWriteBack(node, root, keyName, pathMode ? u"" : nullptr);
  if (hr == S_FALSE && !list.empty()) NodeAttributesParse(node, list.c_str(), nullptr, false, eKUT_Update, pathMode);
  return S_OK;
}

// ---------------------------------------------------------------------------
// Resources of this module
// ---------------------------------------------------------------------------

HRESULT NodeLoadFromResource(CoXMLNode* node, UINT id, const OLECHAR* type) {
  if (!node) return E_POINTER;
  // Resource numbers have 16 bits; a larger one must not wrap to another.
  if (id > 0xFFFF) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  // This library is compiled into each module: the module that holds this
  // function is the one whose resources are meant.
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&NodeLoadFromResource), &self);
  HRSRC found = FindResourceW(self, MAKEINTRESOURCEW(id), type);
  if (!found) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  HGLOBAL loaded = LoadResource(self, found);
  if (!loaded) return E_FAIL;
  const void* bytes = LockResource(loaded);
  const DWORD size = SizeofResource(self, found);
  if (!bytes || size == 0) return HRESULT_FROM_WIN32(ERROR_FILE_INVALID);
  std::u16string text(static_cast<size_t>(size) + 1, u'\0');
  const size_t n = TextBytesToWide(static_cast<const uint8_t*>(bytes), size, text.data());
  if (n == 0) return E_INVALIDARG;
  return NodeParseText(node, text.c_str());
}

}  // namespace XMLParse
