// The runtime object.
#include "factory.h"
#include "audio.h"
#include "gpu.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include <objbase.h>
#include <objidl.h>
#include <oleauto.h>

#include <typelib/devices.h>

#include "comutil.h"
#include "convert.h"
#include "frame_com.h"
#include "imagefile.h"
#include "ipc.h"
#include "packet.h"

namespace kxrt {

namespace {

std::mutex g_singletonLock;
IUnknown* g_singleton = nullptr;  // the module's own reference, kept for the life of the process

template <class I>
HRESULT Hand(const FrameRef& f, I** out) {
  if (!out) return E_POINTER;
  return static_cast<CKXFrame*>(f.get())->QueryInterface(__uuidof(I), reinterpret_cast<void**>(out));
}

bool HintTrue(BSTR hints, std::u16string_view name) {
  const auto v = AttrGet(BstrView(hints), name);
  return v && (EqualNoCaseAscii(*v, u"true") || *v == u"1" || EqualNoCaseAscii(*v, u"yes") || EqualNoCaseAscii(*v, u"on"));
}

DWORD Pid() { return static_cast<DWORD>(getpid()); }


}  // namespace

// ---------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------

HRESULT WINAPI CKXFactory::SingletonCreator::CreateInstance(void* outer, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  {
    std::lock_guard<std::mutex> lock(g_singletonLock);
    if (!g_singleton) {
      CComObject<CKXFactory>* p = nullptr;
      HRESULT hr = CComObject<CKXFactory>::CreateInstance(&p);
      if (FAILED(hr)) return hr;
      p->AddRef();
      g_singleton = p->GetUnknown();
    }
  }
  return g_singleton->QueryInterface(riid, ppv);
}

HRESULT CKXFactory::FinalConstruct() {
  CKXFrame::Install();
  props_ = {
      {u"gpu_supported", u"true", false},
      {u"gpu_pipeline", u"false", false},
      {u"process_id", u"", true},
      {u"usage_events.count", u"", true},
      {u"usage_events.last", u"", true},
  };
  PropsReindexLocked();
  side_.DataSet(u"_process_pid_", 0, Pid());
  // The GPU services every module finds in the side data: the shared
  // device and the texture pool.
  CComPtr<ID3D11Device> device;
  device.p = GpuDeviceGet();
  CComPtr<IDX11TextureAllocator> allocator;
  allocator.p = GpuAllocatorGet();
  for (auto [name, object] : {std::pair<const char16_t*, IUnknown*>{u"d3d11device", device},
                              {u"allocator.gpu", allocator}}) {
    IUnknown* old = nullptr;
    if (object) side_.ObjSet(name, object, &old);
    if (old) old->Release();
  }
  return S_OK;
}

void CKXFactory::FinalRelease() {
  std::vector<IUnknown*> objs;
  {
    std::lock_guard<std::mutex> lock(sideLock_);
    side_.TakeObjects(&objs);
  }
  for (IUnknown* o : objs) o->Release();
}

// ---------------------------------------------------------------------------
// IKXFactory
// ---------------------------------------------------------------------------

STDMETHODIMP CKXFactory::KXFrameMakeLocal(IUnknown* pFrame, IKXFrame** ppLocal, BOOL bForce) {
  if (!ppLocal) return E_POINTER;
  *ppLocal = nullptr;
  if (!pFrame) return E_INVALIDARG;
  if (FrameRef core = CKXFrame::CoreOf(pFrame)) {
    if (!bForce) return Hand(core, ppLocal);
    FrameRef copy;
    HRESULT hr = core->Clone(eKFC_Full, eKXCC_Default, &copy);
    return FAILED(hr) ? hr : Hand(copy, ppLocal);
  }
  // A frame of another implementation: of another process through its
  // shared snapshot, else copied through its interfaces.
  CComPtr<IKXFrame> xf;
  DWORD pid = Pid();
  if (SUCCEEDED(pFrame->QueryInterface(__uuidof(IKXFrame), reinterpret_cast<void**>(&xf))) && xf)
    xf->KXGetProcessID(&pid);
  if (pid == Pid() && xf && !bForce) {
    *ppLocal = xf.Detach();
    return S_OK;
  }
  CComPtr<IKXBuffer> buffer;
  if (pid != Pid() && SUCCEEDED(pFrame->QueryInterface(__uuidof(IKXBuffer), reinterpret_cast<void**>(&buffer))) &&
      buffer) {
    LONGLONG id = 0;
    DWORD bpid = 0;
    if (SUCCEEDED(buffer->BufferSharedIdGet(&id, &bpid, nullptr))) {
      FrameRef f;
      HRESULT hr = SharedImport(bpid, id, &f);
      if (SUCCEEDED(hr)) return Hand(f, ppLocal);
    }
  }
  FrameRef copy;
  HRESULT hr = CKXFrame::CopyOf(pFrame, true, &copy);
  return FAILED(hr) ? hr : Hand(copy, ppLocal);
}

STDMETHODIMP CKXFactory::KXFrameClone(IUnknown* pFrame, IKXFrame** ppClone, eKFrameClone eCloneType, eKXCC eFourcc) {
  if (!ppClone) return E_POINTER;
  *ppClone = nullptr;
  if (!pFrame) return E_INVALIDARG;
  FrameRef core = CKXFrame::CoreOf(pFrame);
  if (!core) {
    HRESULT hr = CKXFrame::CopyOf(pFrame, true, &core);
    if (FAILED(hr)) return hr;
  }
  K_AV_PROPS sp{};
  core->AVPropsGet(&sp, nullptr);
  const bool sourceGPU = sp.vidProps.eGPUFlags != 0;
  const bool wantVideo = (eCloneType & (eKFC_Video | eKFC_VideoRef)) != 0;
  eKFrameClone type = eCloneType;
  // A frame of system memory asked of a GPU frame copies its picture.
  if (sourceGPU && wantVideo && (type & eKFC_ForceCPU)) {
    type = static_cast<eKFrameClone>((type & ~eKFC_VideoRef) | eKFC_Video);
  }
  FrameRef c;
  HRESULT hr = core->Clone(type, eFourcc, &c);
  if (FAILED(hr)) return hr;
  // A GPU frame stays one (a copy goes into a pooled texture), and a frame
  // asked for on the GPU goes there when its pixel format can.
  if (wantVideo && !(type & eKFC_ForceCPU) && ((type & eKFC_ForceGPU) || sourceGPU)) {
    K_AV_PROPS cp{};
    c->AVPropsGet(&cp, nullptr);
    if (cp.vidProps.eGPUFlags == 0) GpuFrameUpload(c.get());
  }
  return Hand(c, ppClone);
}

STDMETHODIMP CKXFactory::KXFrameCreateFromMem(const K_AV_PROPS* pAVProps, const BYTE* pbVideo, INT nAudioSamples,
                                              const BYTE* pbAudio, IKXFrame** ppFrame, BSTR bsHints) {
  if (!ppFrame) return E_POINTER;
  *ppFrame = nullptr;
  FrameRef f;
  HRESULT hr = Frame::CreateFromMem(pAVProps, pbVideo, nAudioSamples, pbAudio, HintTrue(bsHints, u"no_fill"), &f);
  return FAILED(hr) ? hr : Hand(f, ppFrame);
}

STDMETHODIMP CKXFactory::KXFrameCreateFromFile(BSTR bsFileName, IKXFrame** ppFrame, BSTR) {
  if (!ppFrame) return E_POINTER;
  *ppFrame = nullptr;
  FrameRef f;
  HRESULT hr = PictureLoad(BstrView(bsFileName), &f);
  return FAILED(hr) ? hr : Hand(f, ppFrame);
}

STDMETHODIMP CKXFactory::KXFrameCreatePlain(INT cbVideo, IKXFrame** ppFrame) {
  if (!ppFrame) return E_POINTER;
  *ppFrame = nullptr;
  FrameRef f;
  HRESULT hr = Frame::CreatePlain(cbVideo, &f);
  return FAILED(hr) ? hr : Hand(f, ppFrame);
}

namespace {

// The audio of a new GPU frame: samples in the format's audio part.
HRESULT GpuFrameAudio(const FrameRef& f, const K_AV_PROPS* props, INT samples, const BYTE* audio) {
  if (samples <= 0 || !props) return S_OK;
  if (!audio) return f->AudioAlloc(&props->audProps, samples);
  return f->AudioSet(&props->audProps, int64_t(samples) * AudioBlockAlign(props->audProps), audio);
}

}  // namespace

STDMETHODIMP CKXFactory::KXFrameCreateFromTexture(const K_AV_PROPS* pAVProps, IUnknown* pTexture, INT nAudioSamples,
                                                  const BYTE* pbAudio, IKXFrame** ppFrame, BSTR) {
  if (!ppFrame) return E_POINTER;
  *ppFrame = nullptr;
  if (nAudioSamples < 0) return E_INVALIDARG;
  FrameRef f;
  HRESULT hr = GpuFrameFromTexture(pAVProps, pTexture, &f);
  if (SUCCEEDED(hr)) hr = GpuFrameAudio(f, pAVProps, nAudioSamples, pbAudio);
  return FAILED(hr) ? hr : Hand(f, ppFrame);
}

STDMETHODIMP CKXFactory::KXFrameCreateFromFields(const K_AV_PROPS* pAVProps, IUnknown* pField1, IUnknown* pField2,
                                                 INT nAudioSamples, const BYTE* pbAudio, IKXFrame** ppFrame, BSTR) {
  if (!ppFrame) return E_POINTER;
  *ppFrame = nullptr;
  if (nAudioSamples < 0) return E_INVALIDARG;
  FrameRef f;
  HRESULT hr = GpuFrameFromFields(pAVProps, pField1, pField2, &f);
  if (SUCCEEDED(hr)) hr = GpuFrameAudio(f, pAVProps, nAudioSamples, pbAudio);
  return FAILED(hr) ? hr : Hand(f, ppFrame);
}

STDMETHODIMP CKXFactory::KXGetProcessID(DWORD* pid) {
  if (!pid) return E_POINTER;
  *pid = Pid();
  return S_OK;
}

// ---------------------------------------------------------------------------
// IKXFrameService_I
// ---------------------------------------------------------------------------

STDMETHODIMP CKXFactory::FrameServiceCreate(UINT cbBuffer, INT nReserved1, INT nReserved2, IKFrame** ppFrame) {
  if (!ppFrame) return E_POINTER;
  *ppFrame = nullptr;
  if (nReserved1 != 0 || nReserved2 != 0 || cbBuffer > static_cast<UINT>(INT32_MAX)) return E_INVALIDARG;
  FrameRef f;
  HRESULT hr = Frame::CreatePlain(cbBuffer, &f);
  return FAILED(hr) ? hr : Hand(f, ppFrame);
}

STDMETHODIMP CKXFactory::FrameServiceLoad(BSTR bsFileName, IKFrame** ppFrame, BSTR) {
  if (!ppFrame) return E_POINTER;
  *ppFrame = nullptr;
  FrameRef f;
  HRESULT hr = PictureLoad(BstrView(bsFileName), &f);
  return FAILED(hr) ? hr : Hand(f, ppFrame);
}

// ---------------------------------------------------------------------------
// IKXConfig: HKEY_CURRENT_USER\Software\Korvane\Runtime\Settings\<key>
// ---------------------------------------------------------------------------

namespace {
bool SettingsKeyValid(std::u16string_view key) {
  if (key.empty() || key.size() > 1024) return false;
  // Every segment names a subkey; empty segments and parent steps are not
  // key paths.
  size_t start = 0;
  for (size_t i = 0; i <= key.size(); ++i) {
    if (i == key.size() || key[i] == u'\\') {
      const std::u16string_view seg = key.substr(start, i - start);
      if (seg.empty() || seg == u"." || seg == u"..") return false;
      start = i + 1;
    }
  }
  return true;
}
}  // namespace

STDMETHODIMP CKXFactory::LoadSettings(BSTR bsKeyName, BSTR* pbsAttributesList) {
  if (!pbsAttributesList) return E_POINTER;
  *pbsAttributesList = nullptr;
  const std::u16string_view key = BstrView(bsKeyName);
  if (!SettingsKeyValid(key)) return E_INVALIDARG;
  const std::u16string path = std::u16string(kSettingsKey) + u"\\" + std::u16string(key);
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return S_FALSE;
  DWORD type = 0, size = 0;
  LSTATUS st = RegQueryValueExW(h, nullptr, nullptr, &type, nullptr, &size);
  if (st != ERROR_SUCCESS || type != REG_SZ) {
    RegCloseKey(h);
    return S_FALSE;
  }
  std::u16string value(size / sizeof(char16_t) + 1, u'\0');
  size = static_cast<DWORD>(value.size() * sizeof(char16_t));
  st = RegQueryValueExW(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size);
  RegCloseKey(h);
  if (st != ERROR_SUCCESS) return S_FALSE;
  value.resize(size / sizeof(char16_t));
  while (!value.empty() && value.back() == u'\0') value.pop_back();
  return BstrOut(value, pbsAttributesList);
}

STDMETHODIMP CKXFactory::SaveSettings(BSTR bsKeyName, BSTR bsAttributesList) {
  const std::u16string_view key = BstrView(bsKeyName);
  if (!SettingsKeyValid(key)) return E_INVALIDARG;
  const std::u16string path = std::u16string(kSettingsKey) + u"\\" + std::u16string(key);
  if (!bsAttributesList) {
    // Nothing to keep: the key goes (S_FALSE when there was none).
    const LSTATUS st = RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str());
    return st == ERROR_SUCCESS ? S_OK : st == ERROR_FILE_NOT_FOUND ? S_FALSE : HRESULT_FROM_WIN32(st);
  }
  HKEY h = nullptr;
  LSTATUS st = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr);
  if (st != ERROR_SUCCESS) return HRESULT_FROM_WIN32(st);
  const std::u16string_view v = BstrView(bsAttributesList);
  std::u16string text(v);
  st = RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                      static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
  RegCloseKey(h);
  return st == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(st);
}

// ---------------------------------------------------------------------------
// IKXSideData: process-wide named values; usage events come in as strings
// ---------------------------------------------------------------------------

STDMETHODIMP CKXFactory::KXStrSet(BSTR bsName, BSTR bsValue) {
  const std::u16string_view name = BstrView(bsName);
  if (name == kUsageEventName && bsValue) UsageEventTake(BstrView(bsValue));
  return SideDataItf::KXStrSet(bsName, bsValue);
}

void CKXFactory::UsageEventTake(std::u16string_view record) {
  UsageEvent e;
  e.action = AttrGet(record, u"action").value_or(u"");
  e.label = AttrGet(record, u"label").value_or(u"");
  e.value = AttrGet(record, u"value").value_or(u"");
  e.category = AttrGet(record, u"category").value_or(u"");
  const auto sync = AttrGet(record, u"sync");
  e.sync = sync && EqualNoCaseAscii(*sync, u"true");
  std::lock_guard<std::mutex> lock(usageLock_);
  usage_.push_back(std::move(e));
  while (usage_.size() > kUsageLogSize) usage_.pop_front();
  ++usageTotal_;
}

std::vector<UsageEvent> CKXFactory::UsageEventsGet(uint64_t* total) {
  std::lock_guard<std::mutex> lock(usageLock_);
  if (total) *total = usageTotal_;
  return std::vector<UsageEvent>(usage_.begin(), usage_.end());
}

// ---------------------------------------------------------------------------
// IKSenders: the published senders of the process, from the running-object
// table
// ---------------------------------------------------------------------------

HRESULT CKXFactory::SendersRefreshLocked(INT* count) {
  const HRESULT hr = SendersEnumerate(u"", static_cast<IKXFactory*>(this), true, senders_);
  if (FAILED(hr)) return hr;
  if (count) *count = static_cast<INT>(senders_.size());
  return senders_.empty() ? S_FALSE : S_OK;
}

STDMETHODIMP CKXFactory::SendersGetCount(INT* pnCount) {
  std::lock_guard<std::mutex> lock(sendersLock_);
  return SendersRefreshLocked(pnCount);
}

STDMETHODIMP CKXFactory::SendersGetByIndex(INT nIndex, BSTR* pbsName, K_VID_PROPS* pVidProps,
                                           K_AUD_PROPS* pAudProps) {
  SenderEntry entry;
  {
    std::lock_guard<std::mutex> lock(sendersLock_);
    if (senders_.empty()) SendersRefreshLocked(nullptr);
    if (nIndex < 0 || static_cast<size_t>(nIndex) >= senders_.size()) return E_INVALIDARG;
    entry = senders_[nIndex];
  }
  const std::u16string& name = entry.name;
  if (pbsName) {
    HRESULT hr = BstrOut(name, pbsName);
    if (FAILED(hr)) return hr;
  }
  return SenderEntryFormat(entry, pVidProps, pAudProps);
}

STDMETHODIMP CKXFactory::SendersGet(BSTR bsName, IUnknown** ppSender) {
  if (!bsName || !*bsName) return E_INVALIDARG;
  CComPtr<IUnknown> found;
  {
    std::lock_guard<std::mutex> lock(sendersLock_);
    if (senders_.empty()) SendersRefreshLocked(nullptr);
    const SenderEntry* entry = SendersFind(senders_, bsName);
    if (!entry) {
      SendersRefreshLocked(nullptr);
      entry = SendersFind(senders_, bsName);
    }
    if (entry) found = entry->object;
  }
  if (!found) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (!ppSender) return S_OK;
  return found->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(ppSender));
}

// ---------------------------------------------------------------------------
// Properties: the "runtime::" names of every object
// ---------------------------------------------------------------------------

// A property is found by its name through an index (without regard to ASCII
// letter case), and only that value is copied out: the store may hold many
// large values, and a read never copies the others.

size_t CKXFactory::NoCaseHash::operator()(std::u16string_view name) const noexcept {
  uint64_t h = 1469598103934665603ull;  // FNV-1a over the folded code units
  for (char16_t c : name) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
    h = (h ^ static_cast<uint64_t>(c)) * 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

bool CKXFactory::NoCaseEqual::operator()(std::u16string_view a, std::u16string_view b) const noexcept {
  return EqualNoCaseAscii(a, b);
}

void CKXFactory::PropsReindexLocked() {
  propsIndex_.clear();
  for (size_t i = 0; i < props_.size(); ++i) propsIndex_.emplace(props_[i].name, i);
}

std::u16string CKXFactory::MadeValue(const std::u16string& name) {
  if (name == u"process_id") return Utf16FromAscii(std::to_string(Pid()).c_str());
  uint64_t total = 0;
  std::lock_guard<std::mutex> lock(usageLock_);
  total = usageTotal_;
  if (name == u"usage_events.count") return Utf16FromAscii(std::to_string(total).c_str());
  if (name == u"usage_events.last" && !usage_.empty()) {
    const UsageEvent& e = usage_.back();
    return u"category='" + e.category + u"' action='" + e.action + u"' label='" + e.label + u"' value='" + e.value +
           u"'";
  }
  return {};
}

STDMETHODIMP CKXFactory::PropsSet(BSTR name, BSTR value) {
  const std::u16string_view n = BstrView(name);
  if (n.empty()) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(propsLock_);
  auto it = propsIndex_.find(n);
  if (it != propsIndex_.end()) {
    Prop& p = props_[it->second];
    if (p.readOnly) return E_ACCESSDENIED;
    p.value.assign(BstrView(value));
    return S_OK;
  }
  props_.push_back({std::u16string(n), std::u16string(BstrView(value)), false});
  propsIndex_.emplace(props_.back().name, props_.size() - 1);
  return S_OK;
}

STDMETHODIMP CKXFactory::PropsGet(BSTR name, BSTR* value) {
  if (!value) return E_POINTER;
  *value = nullptr;
  const std::u16string_view n = BstrView(name);
  if (n.empty()) {
    // Every property as one attribute list (values holding a quote left
    // out), written straight into the one string handed out.
    std::vector<std::pair<size_t, std::u16string>> made;
    {
      std::lock_guard<std::mutex> lock(propsLock_);
      for (size_t i = 0; i < props_.size(); ++i)
        if (props_[i].readOnly) made.emplace_back(i, props_[i].name);
    }
    for (auto& [i, text] : made) text = MadeValue(text);
    std::lock_guard<std::mutex> lock(propsLock_);
    auto valueOf = [&](size_t i) -> std::u16string_view {
      for (const auto& [at, text] : made)
        if (at == i) return text;
      return props_[i].value;
    };
    uint64_t length = 0;
    for (size_t i = 0; i < props_.size(); ++i) {
      const std::u16string_view v = valueOf(i);
      if (v.find(u'\'') != std::u16string_view::npos) continue;
      length += (length ? 1 : 0) + props_[i].name.size() + 2 + v.size() + 1;
    }
    if (length > 0x7FFFFFF0u / sizeof(OLECHAR)) return E_OUTOFMEMORY;
    BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(length));
    if (!out) return E_OUTOFMEMORY;
    OLECHAR* w = out;
    auto put = [&w](std::u16string_view t) {
      std::memcpy(w, t.data(), t.size() * sizeof(OLECHAR));
      w += t.size();
    };
    for (size_t i = 0; i < props_.size(); ++i) {
      const std::u16string_view v = valueOf(i);
      if (v.find(u'\'') != std::u16string_view::npos) continue;
      if (w != out) put(u" ");
      put(props_[i].name);
      put(u"='");
      put(v);
      put(u"'");
    }
    *value = out;
    return S_OK;
  }
  std::u16string madeName;
  {
    std::lock_guard<std::mutex> lock(propsLock_);
    auto it = propsIndex_.find(n);
    // A name nothing holds: no value, as every other object answers it.
    if (it == propsIndex_.end()) return S_FALSE;
    const Prop& p = props_[it->second];
    if (!p.readOnly) return BstrOut(p.value, value);
    madeName = p.name;
  }
  return BstrOut(MadeValue(madeName), value);
}

STDMETHODIMP CKXFactory::PropsGetCount(BSTR node, INT* count) {
  if (!count) return E_POINTER;
  if (!BstrView(node).empty()) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(propsLock_);
  *count = static_cast<INT>(props_.size());
  return S_OK;
}

STDMETHODIMP CKXFactory::PropsGetByIndex(BSTR node, INT index, BSTR* name, BSTR* value, INT* isNode) {
  if (!BstrView(node).empty()) return E_INVALIDARG;
  Prop p;
  {
    std::lock_guard<std::mutex> lock(propsLock_);
    if (index < 0 || static_cast<size_t>(index) >= props_.size()) return E_INVALIDARG;
    p = props_[static_cast<size_t>(index)];
  }
  if (p.readOnly) p.value = MadeValue(p.name);
  if (isNode) *isNode = 0;
  if (name) {
    HRESULT hr = BstrOut(p.name, name);
    if (FAILED(hr)) return hr;
  }
  return value ? BstrOut(p.value, value) : S_OK;
}

STDMETHODIMP CKXFactory::PropsRemove(BSTR name) {
  const std::u16string_view n = BstrView(name);
  std::lock_guard<std::mutex> lock(propsLock_);
  auto it = propsIndex_.find(n);
  if (it == propsIndex_.end()) return E_INVALIDARG;
  if (props_[it->second].readOnly) return E_ACCESSDENIED;
  props_.erase(props_.begin() + static_cast<std::ptrdiff_t>(it->second));
  PropsReindexLocked();
  return S_OK;
}

STDMETHODIMP CKXFactory::PropsInfoGet(BSTR, eKInfoType, BSTR* info) {
  if (info) *info = nullptr;
  return E_NOTIMPL;
}
STDMETHODIMP CKXFactory::PropsOptionGetCount(BSTR, INT* count) {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}
STDMETHODIMP CKXFactory::PropsOptionGetByIndex(BSTR, INT, BSTR*, BSTR*) { return E_INVALIDARG; }
STDMETHODIMP CKXFactory::PropsOptionSetByIndex(BSTR, INT) { return E_INVALIDARG; }
STDMETHODIMP CKXFactory::PropsOptionGet(BSTR, INT*, BSTR*, BSTR*) { return E_INVALIDARG; }

// ---------------------------------------------------------------------------
// IKXBuffersAllocator
// ---------------------------------------------------------------------------

STDMETHODIMP CKXFactory::KXBufferTransferIPC(IKXBuffer* pBuffer, IKXBuffer** ppLocal, eKXTransferFlags eFlags) {
  if (!ppLocal) return E_POINTER;
  *ppLocal = nullptr;
  if (!pBuffer) return E_INVALIDARG;
  DWORD pid = 0;
  LONGLONG id = 0;
  if (pBuffer->BufferSharedIdGet(nullptr, &pid, nullptr) != S_OK) return E_INVALIDARG;
  const bool copy = (eFlags & eKXTF_CopyLocal) != 0;
  const bool side = (eFlags & eKXTF_SideDataCopy) != 0;
  if (pid == Pid()) {
    if (!copy) {
      pBuffer->AddRef();
      *ppLocal = pBuffer;
      return S_OK;
    }
    FrameRef core = CKXFrame::CoreOf(pBuffer);
    if (!core) return E_NOINTERFACE;
    FrameRef c;
    HRESULT hr = core->Clone(side ? eKFC_Full : static_cast<eKFrameClone>(eKFC_Video | eKFC_Audio), eKXCC_Default, &c);
    return FAILED(hr) ? hr : Hand(c, ppLocal);
  }
  HRESULT hr = pBuffer->BufferSharedIdGet(&id, &pid, nullptr);
  if (FAILED(hr)) return hr;
  FrameRef f;
  hr = SharedImport(pid, id, &f);
  return FAILED(hr) ? hr : Hand(f, ppLocal);
}

STDMETHODIMP CKXFactory::KXBufferAllocPacket(const K_STREAM_INFO* pStreamInfo, const K_PACKET_INFO* pPacketInfo,
                                             IUnknown** ppPacket) {
  if (!ppPacket) return E_POINTER;
  *ppPacket = nullptr;
  if (!pStreamInfo || !pPacketInfo) return E_POINTER;
  return PacketCreate(*pStreamInfo, *pPacketInfo, ppPacket);
}

// ---------------------------------------------------------------------------
// The converter class
// ---------------------------------------------------------------------------

STDMETHODIMP CKXConverter::ConverterConvert(BSTR bsConverterID, IKXFrame* pFrame, const K_AV_PROPS* pTarget,
                                            IKXFrame** ppResult, INT* pnFramesRest, BSTR) {
  if (!ppResult) return E_POINTER;
  *ppResult = nullptr;
  if (pnFramesRest) *pnFramesRest = 0;
  if (!pFrame) return S_FALSE;  // nothing is held back between calls
  if (!pTarget) return E_POINTER;
  FrameRef core = CKXFrame::CoreOf(pFrame);
  if (!core) {
    HRESULT hr = CKXFrame::CopyOf(pFrame, true, &core);
    if (FAILED(hr)) return hr;
  }
  // Each converter object keeps the resampling state of its identifiers
  // (the empty one included): one object per stream carries it across frames.
  std::shared_ptr<AudioRateStream> stream = streams_.Get(BstrView(bsConverterID));
  FrameRef r;
  HRESULT hr = ConvertFrame(core.get(), *pTarget, &r, stream.get());
  return FAILED(hr) ? hr : Hand(r, ppResult);
}

}  // namespace kxrt
