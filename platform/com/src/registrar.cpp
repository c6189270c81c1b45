// The registrar: runs registration scripts given as data (caldrecom.h).
#include <vector>

#include <objbase.h>

#include "internal.h"

namespace {

using caldre::com::kRegKeyDelete;
using caldre::com::kRegKeyForceRemove;
using caldre::com::kRegKeyNoRemove;
using caldre::com::RegScriptKey;
using caldre::com::RegScriptReplacement;
using caldre::com::RegScriptValue;

class KeyHandle {
 public:
  KeyHandle() = default;
  ~KeyHandle() {
    if (key_) RegCloseKey(key_);
  }
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  HKEY* Out() { return &key_; }
  HKEY Get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

bool Missing(LSTATUS s) { return s == ERROR_FILE_NOT_FOUND || s == ERROR_PATH_NOT_FOUND || s == ERROR_KEY_DELETED; }

class Runner {
 public:
  explicit Runner(const std::vector<RegScriptReplacement>& replacements) : replacements_(replacements) {}

  HRESULT Expand(const std::u16string& text, std::u16string* out) const {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != u'%') {
        out->push_back(text[i]);
        continue;
      }
      size_t end = text.find(u'%', i + 1);
      if (end == std::u16string::npos) return E_INVALIDARG;
      std::u16string_view name(text.data() + i + 1, end - i - 1);
      if (name.empty()) {
        out->push_back(u'%');
      } else {
        const RegScriptReplacement* found = nullptr;
        for (const auto& r : replacements_)
          if (caldre::com::detail::EqualsNoCase(r.name, name)) found = &r;
        if (!found) return E_INVALIDARG;
        out->append(found->value);
      }
      i = end;
    }
    return S_OK;
  }

  HRESULT Register(HKEY parent, const RegScriptKey& k) const {
    std::u16string name;
    HRESULT hr = Expand(k.name, &name);
    if (FAILED(hr)) return hr;
    if (k.flags & (kRegKeyDelete | kRegKeyForceRemove)) {
      LSTATUS s = RegDeleteTreeW(parent, name.c_str());  // the key and everything below it
      if (s != ERROR_SUCCESS && !Missing(s)) return HRESULT_FROM_WIN32(s);
      if (k.flags & kRegKeyDelete) return S_OK;
    }
    KeyHandle key;
    LSTATUS s = RegCreateKeyExW(parent, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                key.Out(), nullptr);
    if (s != ERROR_SUCCESS) return HRESULT_FROM_WIN32(s);
    if (k.value) {
      hr = SetText(key.Get(), nullptr, *k.value);
      if (FAILED(hr)) return hr;
    }
    for (const RegScriptValue& v : k.values) {
      std::u16string valueName;
      hr = Expand(v.name, &valueName);
      if (FAILED(hr)) return hr;
      if (v.type == REG_DWORD) {
        s = RegSetValueExW(key.Get(), valueName.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v.number),
                           sizeof(DWORD));
        if (s != ERROR_SUCCESS) return HRESULT_FROM_WIN32(s);
      } else {
        hr = SetText(key.Get(), valueName.c_str(), v.text);
        if (FAILED(hr)) return hr;
      }
    }
    for (const RegScriptKey& child : k.keys) {
      hr = Register(key.Get(), child);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  HRESULT Unregister(HKEY parent, const RegScriptKey& k) const {
    std::u16string name;
    HRESULT hr = Expand(k.name, &name);
    if (FAILED(hr)) return hr;
    if (k.flags & kRegKeyDelete) return S_OK;  // only acts when registering
    if (k.flags & kRegKeyForceRemove) {
      LSTATUS s = RegDeleteTreeW(parent, name.c_str());
      return (s == ERROR_SUCCESS || Missing(s)) ? S_OK : HRESULT_FROM_WIN32(s);
    }
    {
      KeyHandle key;
      LSTATUS s = RegOpenKeyExW(parent, name.c_str(), 0, KEY_ALL_ACCESS, key.Out());
      if (Missing(s)) return S_OK;
      if (s != ERROR_SUCCESS) return HRESULT_FROM_WIN32(s);
      for (const RegScriptKey& child : k.keys) {
        hr = Unregister(key.Get(), child);
        if (FAILED(hr)) return hr;
      }
      for (const RegScriptValue& v : k.values) {
        std::u16string valueName;
        hr = Expand(v.name, &valueName);
        if (FAILED(hr)) return hr;
        s = RegDeleteValueW(key.Get(), valueName.c_str());
        if (s != ERROR_SUCCESS && !Missing(s)) return HRESULT_FROM_WIN32(s);
      }
      if (k.flags & kRegKeyNoRemove) return S_OK;
      DWORD subkeys = 0;
      s = RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr);
      if (s != ERROR_SUCCESS) return HRESULT_FROM_WIN32(s);
      if (subkeys > 0) return S_OK;  // keys of others stay, and so does this one
    }
    LSTATUS s = RegDeleteKeyW(parent, name.c_str());
    return (s == ERROR_SUCCESS || Missing(s)) ? S_OK : HRESULT_FROM_WIN32(s);
  }

 private:
  HRESULT SetText(HKEY key, LPCWSTR valueName, const std::u16string& raw) const {
    std::u16string text;
    HRESULT hr = Expand(raw, &text);
    if (FAILED(hr)) return hr;
    LSTATUS s = RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                               static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
    return s == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(s);
  }

  const std::vector<RegScriptReplacement>& replacements_;
};

}  // namespace

namespace caldre::com {

HRESULT RegistryScriptRun(HKEY root, const std::vector<RegScriptKey>& keys,
                          const std::vector<RegScriptReplacement>& replacements, bool bRegister, bool perUser) {
  KeyHandle userClasses;
  if (perUser && root == HKEY_CLASSES_ROOT) {
    LSTATUS s = RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, userClasses.Out(), nullptr);
    if (s != ERROR_SUCCESS) return HRESULT_FROM_WIN32(s);
    root = userClasses.Get();
  }
  Runner runner(replacements);
  for (const RegScriptKey& k : keys) {
    HRESULT hr = bRegister ? runner.Register(root, k) : runner.Unregister(root, k);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace caldre::com
