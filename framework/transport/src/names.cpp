// Sender names: claims by named event, the running-object table, the sender
// list.
#include "transport/names.h"

#include <cstdio>

#include <objbase.h>

#include <object/crossthread.h>
#include <object/external.h>
#include <object/propsutil.h>
#include <runtime/stringlist.h>
#include <typelib/internal.h>
#include <typelib/devices.h>
#include <typelib/objects.h>
#include <typelib/transport.h>
#include <win32/text.h>

#include "transport/common.h"
#include "transport/remote.h"

std::u16string NameClaimKernelName(const OLECHAR* text) {
  std::u16string out;
  for (const OLECHAR* p = text; p && *p; ++p) out += (*p == u'/' || *p == u'\\') ? u'|' : caldre::ToLower16(*p);
  return out;
}

namespace {
std::u16string Numbered(const std::u16string& base, int i) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "-%03d", i);
  std::u16string out = base;
  for (const char* d = digits; *d; ++d) out += static_cast<char16_t>(*d);
  return out;
}
}  // namespace

HRESULT UniqueNamedEvent(CComBSTR& name, int mode, HANDLE* event, const OLECHAR* defaultBase, const OLECHAR* own) {
  if (!event) return E_POINTER;
  *event = nullptr;
  std::u16string base;
  if (name.Length() > 0) base.assign(name.m_str, name.Length());
  else if (defaultBase && *defaultBase) base = defaultBase;
  else base = u"KObject";
  const std::u16string ownKernel = own && *own ? NameClaimKernelName(own) : std::u16string();
  for (int i = 0; i < kUniqueNameTries; ++i) {
    const std::u16string text = (i > 0 || mode > 0) ? Numbered(base, i) : base;
    if (!ownKernel.empty() && NameClaimKernelName(text.c_str()) == ownKernel) {
      CComBSTR final(static_cast<int>(text.size()), text.c_str());
      if (!final.m_str) return E_OUTOFMEMORY;
      name.Attach(final.Detach());
      return S_OK;
    }
    SetLastError(ERROR_SUCCESS);
    HANDLE h = CreateEventW(nullptr, TRUE, TRUE, reinterpret_cast<LPCWSTR>(NameClaimKernelName(text.c_str()).c_str()));
    if (!h) {
      const DWORD error = GetLastError();
      return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      CComBSTR final(static_cast<int>(text.size()), text.c_str());
      if (!final.m_str) {
        CloseHandle(h);
        return E_OUTOFMEMORY;
      }
      name.Attach(final.Detach());
      *event = h;
      return S_OK;
    }
    CloseHandle(h);
    if (mode < 0) break;
  }
  return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
}

namespace {
// The table and the item moniker of a name.
HRESULT TableAndMoniker(const OLECHAR* name, CComPtr<IRunningObjectTable>& table, CComPtr<IMoniker>& moniker) {
  const HRESULT hr = GetRunningObjectTable(0, &table);
  if (FAILED(hr)) return hr;
  return CreateItemMoniker(u"!", name, &moniker);
}
}  // namespace

HRESULT RunningObjectRegister(const OLECHAR* name, IUnknown* object, DWORD* cookie, DWORD flags) {
  if (!name || !object || !cookie) return E_INVALIDARG;
  CComPtr<IRunningObjectTable> table;
  CComPtr<IMoniker> moniker;
  const HRESULT hr = TableAndMoniker(name, table, moniker);
  if (FAILED(hr)) return hr;
  return table->Register(flags, object, moniker, cookie);
}

HRESULT RunningObjectRevoke(DWORD cookie) {
  CComPtr<IRunningObjectTable> table;
  const HRESULT hr = GetRunningObjectTable(0, &table);
  if (FAILED(hr)) return hr;
  return table->Revoke(cookie);
}

HRESULT RunningObjectGet(const OLECHAR* name, IUnknown** object) {
  if (!name || !object) return E_INVALIDARG;
  *object = nullptr;
  CComPtr<IRunningObjectTable> table;
  CComPtr<IMoniker> moniker;
  HRESULT hr = TableAndMoniker(name, table, moniker);
  if (FAILED(hr)) return hr;
  hr = table->GetObject(moniker, object);
  if (hr != S_OK && *object) {
    (*object)->Release();
    *object = nullptr;
  }
  return hr;
}

std::u16string SenderPublishedName(const OLECHAR* prefix, IUnknown* object) {
  std::u16string out = prefix ? prefix : u"";
  out += kSenderPublishedBase;
  CComPtr<IUnknown> identity;
  if (object) object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
  char tail[64];
  std::snprintf(tail, sizeof tail, " [PID=0x%08X, Ptr=0x%08X]", static_cast<unsigned>(GetCurrentProcessId()),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(identity.p) & 0xFFFFFFFFu));
  for (const char* c = tail; *c; ++c) out += static_cast<char16_t>(*c);
  return out;
}

namespace {
bool Answers(IUnknown* object, REFIID iid) {
  CComPtr<IUnknown> p;
  return SUCCEEDED(object->QueryInterface(iid, reinterpret_cast<void**>(&p))) && p;
}
bool IsFrameSource(IUnknown* object) {
  return Answers(object, __uuidof(IKSender_I)) || Answers(object, __uuidof(IKSource)) ||
         Answers(object, __uuidof(IKSource_I)) || Answers(object, __uuidof(IKXSource_I));
}
std::u16string_view NameCut(const OLECHAR* name) {
  std::u16string_view n = name ? std::u16string_view(name) : std::u16string_view();
  if (n.size() > 1 && (n.back() == u'/' || n.back() == u'\\')) n.remove_suffix(1);
  return n;
}
bool SameNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (caldre::ToLower16(a[i]) != caldre::ToLower16(b[i])) return false;
  return true;
}
}  // namespace

HRESULT SendersEnumerate(const OLECHAR* prefix, IUnknown* self, bool onlySources, std::vector<SenderEntry>& list) {
  SenderNameHookInstall();  // senders are named by their sender name in every module
  list.clear();
  std::u16string full = prefix ? prefix : u"";
  full += kSenderPublishedBase;
  StringList names;
  const HRESULT hr = ObjectTableNamesGet(full.c_str(), names);
  if (FAILED(hr)) return hr;
  for (int i = 0; names.items && names.items[i]; ++i) {
    CComPtr<IUnknown> object;
    if (RunningObjectGet(names.items[i], &object) != S_OK || !object) continue;
    CComBSTR name = ObjectDisplayNameGet(object);
    if (name.Length() == 0) continue;
    if (onlySources && !IsFrameSource(object)) continue;
    if (self && ComObjectsEqual(self, object)) continue;
    bool listed = false;
    for (const SenderEntry& e : list)
      if (ComObjectsEqual(e.object, object) || SameNoCase(e.name, std::u16string_view(name.m_str, name.Length())))
        listed = true;
    if (listed) continue;
    list.push_back({std::u16string(name.m_str, name.Length()), object});
  }
  for (const RemoteSenderInfo& info : RemoteSendersList(full.c_str())) {
    if (info.display.empty()) continue;
    bool listed = false;
    for (const SenderEntry& e : list)
      if (SameNoCase(e.name, info.display)) listed = true;
    if (listed) continue;
    CComPtr<IUnknown> standIn;
    if (FAILED(RemoteSenderConnect(info, &standIn))) continue;
    SenderEntry e{info.display, standIn, true, info.video, info.audio};
    list.push_back(std::move(e));
  }
  return list.empty() ? S_FALSE : S_OK;
}

const SenderEntry* SendersFind(const std::vector<SenderEntry>& list, const OLECHAR* name) {
  const std::u16string_view n = NameCut(name);
  for (const SenderEntry& e : list)
    if (SameNoCase(e.name, n)) return &e;
  return nullptr;
}

HRESULT SenderFormatOf(IUnknown* sender, K_VID_PROPS* video, K_AUD_PROPS* audio) {
  if (!sender || (!video && !audio)) return S_OK;
  CComPtr<IKSender_I> s;
  if (SUCCEEDED(sender->QueryInterface(__uuidof(IKSender_I), reinterpret_cast<void**>(&s))) && s)
    return s->SenderFormatGet(video, audio);
  if (Answers(sender, __uuidof(IKXSource_I))) {
    if (video) *video = K_VID_PROPS{};
    if (audio) *audio = K_AUD_PROPS{};
    return S_OK;
  }
  CComPtr<IKFormat> format;
  if (SUCCEEDED(sender->QueryInterface(__uuidof(IKFormat), reinterpret_cast<void**>(&format))) && format) {
    if (video) format->FormatVideoGet(eKFT_Output, video, nullptr, nullptr);
    if (audio) format->FormatAudioGet(eKFT_Output, audio, nullptr, nullptr);
  }
  return S_OK;
}

HRESULT SenderEntryFormat(const SenderEntry& entry, K_VID_PROPS* video, K_AUD_PROPS* audio) {
  if (!entry.remote) return SenderFormatOf(entry.object, video, audio);
  if (video) *video = entry.video;
  if (audio) *audio = entry.audio;
  return S_OK;
}

namespace {
HRESULT SenderNameOf(IUnknown* object, BSTR* name) {
  CComPtr<IKSender_I> sender;
  if (!object || FAILED(object->QueryInterface(__uuidof(IKSender_I), reinterpret_cast<void**>(&sender))) || !sender)
    return E_NOINTERFACE;
  return sender->SenderNameGet(name);
}
}  // namespace

void SenderNameHookInstall() {
  static const bool installed = (SenderNameHookSet(&SenderNameOf), true);
  (void)installed;
}
