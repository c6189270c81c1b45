// The frame as a COM object.
#include "frame_com.h"
#include "gpu.h"
#include "render/dx11texture.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include <atlbase.h>
#include <objbase.h>
#include <oleauto.h>

#include <runtime/colors.h>

#include "audio.h"
#include "audiomix.h"
#include "comutil.h"
#include "convert.h"
#include "imagefile.h"
#include "ipc.h"
#include "sidestore.h"
#include "textprint.h"

namespace kxrt {

namespace {

std::atomic<long> g_liveFrames{0};

Frame* NewComFrame();

std::u16string FourccName(DWORD fcc) {
  std::u16string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char16_t>((fcc >> (8 * i)) & 0xFF));
  return s;
}

DWORD FourccOf(const std::u16string& name) {
  DWORD v = 0;
  for (size_t i = 0; i < 4 && i < name.size(); ++i) v |= static_cast<DWORD>(name[i] & 0xFF) << (8 * i);
  return v;
}

template <class I>
HRESULT Hand(const FrameRef& f, I** out) {
  if (!out) return E_POINTER;
  return static_cast<CKXFrame*>(f.get())->QueryInterface(__uuidof(I), reinterpret_cast<void**>(out));
}

// "color=" of a property list: 0x followed by more than six hexadecimal
// digits is the engine's own colour value (0xAABBGGRR), anything else is a
// colour text.
uint32_t ColorOfList(std::u16string_view list, uint32_t fallback) {
  const auto c = AttrGet(list, u"color");
  if (!c || c->empty()) return fallback;
  if (c->size() > 8 && (*c)[0] == u'0' && ((*c)[1] == u'x' || (*c)[1] == u'X')) {
    uint32_t v = 0;
    for (size_t i = 2; i < c->size(); ++i) {
      const char16_t ch = (*c)[i];
      int d = ch >= u'0' && ch <= u'9' ? ch - u'0' : ch >= u'a' && ch <= u'f' ? ch - u'a' + 10
              : ch >= u'A' && ch <= u'F' ? ch - u'A' + 10 : -1;
      if (d < 0) return fallback;
      v = v << 4 | static_cast<uint32_t>(d);
    }
    return v;
  }
  return ColorFromString(c->c_str(), fallback);
}

}  // namespace

CKXFrame::CKXFrame() {
  g_liveFrames.fetch_add(1, std::memory_order_relaxed);
  if (ATL::_pAtlModule) ATL::_pAtlModule->Lock();
}

CKXFrame::~CKXFrame() {
  g_liveFrames.fetch_sub(1, std::memory_order_relaxed);
  if (ATL::_pAtlModule) ATL::_pAtlModule->Unlock();
}

namespace {
Frame* NewComFrame() { return new CKXFrame; }
}  // namespace

void CKXFrame::Install() {
  static std::once_flag once;
  std::call_once(once, [] { Frame::SetFactoryHook([]() -> Frame* { return NewComFrame(); }); });
}

STDMETHODIMP CKXFrame::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == __uuidof(IUnknown) || riid == __uuidof(IKXFrame))
    *ppv = static_cast<IKXFrame*>(this);
  else if (riid == __uuidof(IKFrame) || riid == __uuidof(IKFrame_I))
    *ppv = static_cast<IKFrame_I*>(this);
  else if (riid == __uuidof(IKXSideData))
    *ppv = static_cast<IKXSideData*>(this);
  else if (riid == __uuidof(IKXFrameGPU))
    *ppv = static_cast<IKXFrameGPU*>(this);
  else if (riid == __uuidof(IKXBuffer))
    *ppv = static_cast<IKXBuffer*>(this);
  else if (riid == __uuidof(KXFrameCoreTag))
    *ppv = static_cast<Frame*>(this);
  else
    return E_NOINTERFACE;
  Ref();
  return S_OK;
}

FrameRef CKXFrame::CoreOf(IUnknown* object) {
  if (!object) return FrameRef();
  void* p = nullptr;
  if (FAILED(object->QueryInterface(__uuidof(KXFrameCoreTag), &p)) || !p) return FrameRef();
  return FrameRef(static_cast<Frame*>(p));
}

HRESULT CKXFrame::PictureOf(IUnknown* object, PictureView* view, BlockRef* keep, IKXFrame** keepForeign) {
  *keepForeign = nullptr;
  if (!object) return E_POINTER;
  if (FrameRef core = CoreOf(object)) return core->PictureHold(view, keep);
  IKXFrame* f = nullptr;
  if (FAILED(object->QueryInterface(__uuidof(IKXFrame), reinterpret_cast<void**>(&f))) || !f) return E_NOINTERFACE;
  *keepForeign = f;
  K_AV_PROPS p{};
  INT cb = 0;
  BYTE* bytes = nullptr;
  if (FAILED(f->KXAVPropsGet(&p, nullptr)) || FAILED(f->KXVideoGetBytes(&cb, &bytes)) || !bytes) return E_INVALIDARG;
  PictureLayout l;
  HRESULT hr = LayoutMake(p.vidProps, &l);
  if (FAILED(hr)) return hr;
  if (PictureBytesNeeded(l) > cb) return E_INVALIDARG;
  view->lay = l;
  view->base = bytes;
  return S_OK;
}

HRESULT CKXFrame::CopyOf(IUnknown* object, bool objects, FrameRef* out) {
  if (!object) return E_INVALIDARG;
  if (FrameRef core = CoreOf(object)) {
    return core->Clone(objects ? eKFC_Full : static_cast<eKFrameClone>(eKFC_Full & ~eKFC_Obj), eKXCC_Default, out);
  }
  CComPtr<IKXFrame> f;
  if (FAILED(object->QueryInterface(__uuidof(IKXFrame), reinterpret_cast<void**>(&f))) || !f) return E_NOINTERFACE;
  KX_FRAME_INFO info{};
  HRESULT hr = f->KXAllGet(&info);
  if (FAILED(hr)) return hr;
  FrameRef copy(Frame::New());
  // The copy reads no more than the bytes the frame says it has.
  const int64_t align = AudioFormatUsable(info.avProps.audProps) ? AudioBlockAlign(info.avProps.audProps) : 0;
  const int64_t samples = align > 0 && info.cbAudio > 0 ? std::min<int64_t>(info.lAudioSamples, info.cbAudio / align) : 0;
  hr = copy->Assign(info.avProps, info.mTime, reinterpret_cast<const BYTE*>(static_cast<uintptr_t>(info.lpVideo)),
                    info.cbVideo, reinterpret_cast<const BYTE*>(static_cast<uintptr_t>(info.lpAudio)), samples);
  if (FAILED(hr)) return hr;
  SideData items;
  if (SUCCEEDED(SideDataRead(object, &items))) {
    if (!objects) {
      std::vector<IUnknown*> dropped;
      items.TakeObjects(&dropped);
      for (IUnknown* o : dropped) o->Release();
    }
    copy->SideMerge(items);
  }
  *out = std::move(copy);
  return S_OK;
}

// ---------------------------------------------------------------------------
// IKFrame
// ---------------------------------------------------------------------------

STDMETHODIMP CKXFrame::FrameAVPropsGet(K_AV_PROPS* p) { return p ? AVPropsGet(p, nullptr) : E_POINTER; }
STDMETHODIMP CKXFrame::FrameAVPropsSet(const K_AV_PROPS* p) { return p ? AVPropsSet(p, {}) : E_POINTER; }
STDMETHODIMP CKXFrame::FrameTimeGet(K_TIME* t) { return TimeGet(t); }
STDMETHODIMP CKXFrame::FrameTimeSet(const K_TIME* t) { return TimeSet(t); }
STDMETHODIMP CKXFrame::FrameAudioGetBytes(INT* cb, BYTE** p) { return AudioGetBytes(cb, p); }
STDMETHODIMP CKXFrame::FrameVideoGetBytes(INT* cb, BYTE** p) { return VideoGetBytes(cb, p); }
STDMETHODIMP CKXFrame::FrameVideoGetHbitmap(HBITMAP*) { return E_NOTIMPL; }
STDMETHODIMP CKXFrame::FrameVideoSaveToFile(BSTR path) { return PictureSave(this, BstrView(path)); }
STDMETHODIMP CKXFrame::FrameAudioSaveToFile(BSTR path) { return AudioSaveWav(this, BstrView(path)); }

STDMETHODIMP CKXFrame::FrameDataGetByIndex(INT nIndex, DWORD* pdwFourcc, INT* pcbData, LONGLONG* pllData) {
  if (nIndex < 0) return E_INVALIDARG;
  std::u16string name;
  int32_t cb = 0;
  int64_t v = 0;
  if (!DataGetByIndex(static_cast<size_t>(nIndex), &name, &cb, &v)) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  if (pdwFourcc) *pdwFourcc = FourccOf(name);
  if (pcbData) *pcbData = cb;
  if (pllData) *pllData = v;
  return S_OK;
}

STDMETHODIMP CKXFrame::FrameDataGet(DWORD dwFourcc, INT* pcbData, LONGLONG* pllData) {
  int32_t cb = 0;
  int64_t v = 0;
  if (!DataGet(FourccName(dwFourcc), &cb, &v)) return S_FALSE;
  if (pcbData) *pcbData = cb;
  if (pllData) *pllData = v;
  return S_OK;
}

STDMETHODIMP CKXFrame::FrameDataSet(DWORD dwFourcc, INT cbData, const BYTE* pbData) {
  if (cbData == -1 && !pbData) return DataSet(FourccName(dwFourcc), -1, 0);
  if (cbData > 0 && !pbData) return E_POINTER;
  return DataSet(FourccName(dwFourcc), cbData < 0 ? -2 : cbData,
                 static_cast<int64_t>(reinterpret_cast<uintptr_t>(pbData)));
}

STDMETHODIMP CKXFrame::FrameClone(IKFrame** pp, eKFrameClone type, eKXCC fcc) {
  if (!pp) return E_POINTER;
  FrameRef c;
  HRESULT hr = Clone(type, fcc, &c);
  return FAILED(hr) ? hr : Hand(c, pp);
}

STDMETHODIMP CKXFrame::FrameCut(INT nField, const RECT* pRect, IKFrame** pp) {
  if (!pp) return E_POINTER;
  FrameRef c;
  HRESULT hr = Cut(nField, pRect, &c);
  return FAILED(hr) ? hr : Hand(c, pp);
}

STDMETHODIMP CKXFrame::FrameConvert(const K_AV_PROPS* pTarget, IKFrame** pp, INT* pnRest, BSTR bsProps) {
  if (!pp) return E_POINTER;
  CComPtr<IKXFrame> r;
  HRESULT hr = KXConvert(pTarget, &r, pnRest, bsProps, nullptr);
  if (FAILED(hr) || !r) return hr;
  return r->QueryInterface(__uuidof(IKFrame), reinterpret_cast<void**>(pp));
}

STDMETHODIMP CKXFrame::FrameOverlay(IUnknown* pOverlay, IUnknown* pMask, INT x, INT y, double alpha, BSTR props) {
  return KXOverlay(pOverlay, pMask, x, y, alpha, props, nullptr);
}

STDMETHODIMP CKXFrame::FrameRelease() { return ReleaseBuffers(); }

STDMETHODIMP CKXFrame::FrameVideoPointerGet(BYTE** ppbVideo) {
  if (!ppbVideo) return E_POINTER;
  *ppbVideo = VideoPointer();
  return S_OK;
}

STDMETHODIMP CKXFrame::FrameAudioBytesSet(INT cbAudio, const BYTE* pbAudio) { return AudioBytesSet(cbAudio, pbAudio); }

STDMETHODIMP CKXFrame::FrameAllGet(K_TIME* pTime, K_AV_PROPS* pAVProps, INT* pcbAudio, BYTE** ppbAudio, INT* pcbVideo,
                                   BYTE** ppbVideo) {
  KX_FRAME_INFO info{};
  AllGet(&info);
  if (pTime) *pTime = info.mTime;
  if (pAVProps) *pAVProps = info.avProps;
  if (pcbAudio) *pcbAudio = info.cbAudio;
  if (ppbAudio) *ppbAudio = reinterpret_cast<BYTE*>(static_cast<uintptr_t>(info.lpAudio));
  if (pcbVideo) *pcbVideo = info.cbVideo;
  if (ppbVideo) *ppbVideo = reinterpret_cast<BYTE*>(static_cast<uintptr_t>(info.lpVideo));
  return S_OK;
}

STDMETHODIMP CKXFrame::FrameAudioReplace(INT cbAudio, const BYTE* pbAudio) { return AudioBytesSet(cbAudio, pbAudio); }

// ---------------------------------------------------------------------------
// IKXFrame
// ---------------------------------------------------------------------------

STDMETHODIMP CKXFrame::KXGetProcessID(DWORD* pid) {
  if (!pid) return E_POINTER;
  *pid = static_cast<DWORD>(getpid());
  return S_OK;
}

STDMETHODIMP CKXFrame::KXAVPropsGet(K_AV_PROPS* p, INT* samples) { return AVPropsGet(p, samples); }
STDMETHODIMP CKXFrame::KXAVPropsSet(const K_AV_PROPS* p, BSTR remap) { return AVPropsSet(p, BstrView(remap)); }
STDMETHODIMP CKXFrame::KXTimeGet(K_TIME* t) { return TimeGet(t); }
STDMETHODIMP CKXFrame::KXTimeSet(const K_TIME* t) { return TimeSet(t); }
STDMETHODIMP CKXFrame::KXAllGet(KX_FRAME_INFO* info) { return AllGet(info); }
STDMETHODIMP CKXFrame::KXAudioGetBytes(INT* cb, BYTE** p) { return AudioGetBytes(cb, p); }

STDMETHODIMP CKXFrame::KXAudioSet(const K_AUD_PROPS* props, INT cb, const BYTE* data) {
  return AudioSet(props, cb, data);
}
STDMETHODIMP CKXFrame::KXAudioAlloc(const K_AUD_PROPS* props, INT n) { return AudioAlloc(props, n); }
STDMETHODIMP CKXFrame::KXAudioChannelGetBytes(INT ch, BOOL create, INT* cb, BYTE** p) {
  return AudioChannelGetBytes(ch, create != FALSE, cb, p);
}
STDMETHODIMP CKXFrame::KXAudioChannelsUpdate() { return AudioChannelsUpdate(); }
STDMETHODIMP CKXFrame::KXAudioGain(BSTR channels, double start, double end) {
  return AudioGain(channels, channels ? SysStringLen(channels) : 0, start, end);
}
STDMETHODIMP CKXFrame::KXVideoGetBytes(INT* cb, BYTE** p) { return VideoGetBytes(cb, p); }

STDMETHODIMP CKXFrame::KXClone(IKXFrame** pp, eKFrameClone type, eKXCC fcc) {
  if (!pp) return E_POINTER;
  FrameRef c;
  HRESULT hr = Clone(type, fcc, &c);
  return FAILED(hr) ? hr : Hand(c, pp);
}

STDMETHODIMP CKXFrame::KXCut(INT nField, const RECT* pRect, IKXFrame** pp) {
  if (!pp) return E_POINTER;
  FrameRef c;
  HRESULT hr = Cut(nField, pRect, &c);
  return FAILED(hr) ? hr : Hand(c, pp);
}

STDMETHODIMP CKXFrame::KXConvert(const K_AV_PROPS* pTarget, IKXFrame** pp, INT* pnRest, BSTR, BSTR bsConverterID) {
  if (!pp) return E_POINTER;
  *pp = nullptr;
  if (pnRest) *pnRest = 0;
  if (!pTarget) return E_POINTER;
  // A converter identifier names the stream whose resampling state the
  // frames converted under it share.
  std::shared_ptr<AudioRateStream> stream;
  if (SysStringLen(bsConverterID) > 0) stream = ConvertStreams().Get(BstrView(bsConverterID));
  FrameRef r;
  HRESULT hr = ConvertFrame(this, *pTarget, &r, stream.get());
  return FAILED(hr) ? hr : Hand(r, pp);
}

HRESULT CKXFrame::OverlayCommon(IUnknown* overlay, IUnknown* mask, int x, int y, int w, int h, double alpha,
                                BSTR propsList, BSTR audioBufferId) {
  if (!std::isfinite(alpha)) return E_INVALIDARG;
  if (!overlay) return Overlay(nullptr, nullptr, x, y, w, h, alpha, ColorOfList(BstrView(propsList), 0xFFFFFFFFu));
  PictureView src, mv;
  BlockRef keep, keepMask;
  CComPtr<IKXFrame> foreign, foreignMask;
  HRESULT hr = PictureOf(overlay, &src, &keep, &foreign);
  const bool hasPicture = SUCCEEDED(hr);
  bool hasMask = false;
  if (mask) hasMask = SUCCEEDED(PictureOf(mask, &mv, &keepMask, &foreignMask));
  if (hasPicture) {
    // The page engine's pictures carry premultiplied colours and say so.
    bool premultiplied = false;
    if (CComQIPtr<IKXFrame> over{overlay}) {
      INT cb = 0;
      LONGLONG mark = 0;
      premultiplied = over->KXDataGet(CComBSTR(kFrameDataAlphaPremultiplied), &cb, &mark) == S_OK && mark != 0;
    }
    hr = Overlay(&src, hasMask ? &mv : nullptr, x, y, w, h, alpha, 0, premultiplied);
    if (FAILED(hr)) return hr;
  }
  if (audioBufferId && SysStringLen(audioBufferId) > 0) {
    if (FrameRef srcCore = CoreOf(overlay)) OverlayAudioMix(this, srcCore.get(), BstrView(audioBufferId));
  }
  return hasPicture ? hr : S_FALSE;
}

STDMETHODIMP CKXFrame::KXOverlay(IUnknown* pOverlay, IUnknown* pMask, INT x, INT y, double alpha, BSTR props,
                                 BSTR audioId) {
  if (!pOverlay) return E_POINTER;
  return OverlayCommon(pOverlay, pMask, x, y, 0, 0, alpha, props, audioId);
}

STDMETHODIMP CKXFrame::KXOverlayRect(IUnknown* pOverlay, IUnknown* pMask, const KX_RECT* pRect, eKXOverlayFlags flags,
                                     double alpha, BSTR props, BSTR audioId) {
  if (flags != eKXOF_NoScale) return E_NOTIMPL;
  PictureView dst;
  HRESULT hr = PictureGet(&dst);
  if (FAILED(hr)) return hr;
  int x = 0, y = 0, w = 0, h = 0;
  if (pRect) {
    RectToPixels(*pRect, dst.lay.width, dst.lay.height, &x, &y, &w, &h);
  } else if (!pOverlay) {
    w = dst.lay.width, h = dst.lay.height;
  }
  return OverlayCommon(pOverlay, pMask, x, y, w, h, alpha, props, audioId);
}

STDMETHODIMP CKXFrame::KXPrint(BSTR bsText, double dblTextSize, const KX_RECT* pRect, eKXTextFlags eFlags,
                               BSTR bsExtra) {
  return PrintOnFrame(this, BstrView(bsText), dblTextSize, pRect, eFlags, BstrView(bsExtra));
}

STDMETHODIMP CKXFrame::KXSave(eKFrameClone eType, INT* pcbBlock, BYTE** ppbBlock) {
  if (!pcbBlock || !ppbBlock) return E_POINTER;
  *pcbBlock = 0;
  *ppbBlock = nullptr;
  std::vector<uint8_t> block;
  HRESULT hr = Save(eType, &block);
  if (FAILED(hr)) return hr;
  BYTE* p = static_cast<BYTE*>(CoTaskMemAlloc(block.size()));
  if (!p) return E_OUTOFMEMORY;
  std::memcpy(p, block.data(), block.size());
  *pcbBlock = static_cast<INT>(block.size());
  *ppbBlock = p;
  return S_OK;
}

STDMETHODIMP CKXFrame::KXLoad(eKFrameClone eType, INT cbBlock, const BYTE* pbBlock) {
  if (cbBlock < 0 || (cbBlock > 0 && !pbBlock)) return E_INVALIDARG;
  return Load(eType, pbBlock, static_cast<size_t>(cbBlock));
}

STDMETHODIMP CKXFrame::KXDataGetByIndex(INT nIndex, BSTR* pbsName, INT* pcbData, LONGLONG* pllData) {
  if (nIndex < 0) return E_INVALIDARG;
  std::u16string name;
  int32_t cb = 0;
  int64_t v = 0;
  if (!DataGetByIndex(static_cast<size_t>(nIndex), &name, &cb, &v)) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  if (pbsName) {
    HRESULT hr = BstrOut(name, pbsName);
    if (FAILED(hr)) return hr;
  }
  if (pcbData) *pcbData = cb;
  if (pllData) *pllData = v;
  return S_OK;
}

STDMETHODIMP CKXFrame::KXDataGet(BSTR bsName, INT* pcbData, LONGLONG* pllData) {
  int32_t cb = 0;
  int64_t v = 0;
  if (!DataGet(BstrView(bsName), &cb, &v)) return S_FALSE;
  if (pcbData) *pcbData = cb;
  if (pllData) *pllData = v;
  return S_OK;
}

STDMETHODIMP CKXFrame::KXDataSet(BSTR bsName, INT cbData, LONGLONG llData) {
  if (cbData == -1) return DataSet(BstrView(bsName), -1, 0);
  return DataSet(BstrView(bsName), cbData, llData);
}

STDMETHODIMP CKXFrame::KXObjGetByIndex(INT nIndex, BSTR* pbsName, IUnknown** ppObject, BOOL) {
  if (nIndex < 0) return E_INVALIDARG;
  std::u16string name;
  IUnknown* o = nullptr;
  if (!ObjGetByIndex(static_cast<size_t>(nIndex), &name, ppObject ? &o : nullptr))
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  if (ppObject) *ppObject = o;
  if (pbsName) return BstrOut(name, pbsName);
  return S_OK;
}

// The empty name stands for the frame's whole store: asked for, it gives a
// copy of all items as an object of its own; set, the items of such a store
// (or of any object with side data) join this frame's.
STDMETHODIMP CKXFrame::KXObjGet(BSTR bsName, IUnknown** ppObject, BOOL) {
  if (!ppObject) return E_POINTER;
  *ppObject = nullptr;
  if (BstrView(bsName).empty()) {
    if (SideEmpty()) return S_FALSE;
    return CKXSideDataStore::Create([this](SideData* into) { SideCopy(into); }, ppObject);
  }
  return ObjGet(BstrView(bsName), ppObject) ? S_OK : S_FALSE;
}

STDMETHODIMP CKXFrame::KXObjSet(BSTR bsName, IUnknown* pObject) {
  if (BstrView(bsName).empty()) {
    if (!pObject) return S_FALSE;
    SideData items;
    const HRESULT hr = SideDataRead(pObject, &items);
    if (FAILED(hr)) return hr;
    SideMerge(items);
    return S_OK;
  }
  return ObjSet(BstrView(bsName), pObject);
}

STDMETHODIMP CKXFrame::KXStrGetByIndex(INT nIndex, BSTR* pbsName, BSTR* pbsValue) {
  if (nIndex < 0) return E_INVALIDARG;
  std::u16string name, value;
  if (!StrGetByIndex(static_cast<size_t>(nIndex), &name, &value)) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  if (pbsName) {
    HRESULT hr = BstrOut(name, pbsName);
    if (FAILED(hr)) return hr;
  }
  if (pbsValue) return BstrOut(value, pbsValue);
  return S_OK;
}

STDMETHODIMP CKXFrame::KXStrGet(BSTR bsName, BSTR* pbsValue) {
  if (!pbsValue) return E_POINTER;
  *pbsValue = nullptr;
  std::u16string value;
  if (!StrGet(BstrView(bsName), &value)) return S_FALSE;
  return BstrOut(value, pbsValue);
}

STDMETHODIMP CKXFrame::KXStrSet(BSTR bsName, BSTR bsValue) {
  return StrSet(BstrView(bsName), bsValue, bsValue ? SysStringLen(bsValue) : 0);
}

STDMETHODIMP CKXFrame::KXVideoGetBytesEx(KX_VID_PTR* p) { return VideoGetBytesEx(p); }

// ---------------------------------------------------------------------------
// IKXFrameGPU and IKXBuffer
// ---------------------------------------------------------------------------

STDMETHODIMP CKXFrame::KXVideoGetTexture(INT nField, IUnknown** ppTexture, BSTR) {
  if (!ppTexture) return E_POINTER;
  return GpuFrameTexture(this, nField, ppTexture);
}

STDMETHODIMP CKXFrame::KXVideoWaitExecution(BSTR) {
  CComPtr<IUnknown> texture;
  if (FAILED(GpuFrameTexture(this, 0, &texture))) return S_FALSE;  // nothing runs on a picture in memory
  return render::dx11::DX_WaitExecution(texture, -1);
}

STDMETHODIMP CKXFrame::KXVideoLock(eKXLockType type, eKXCC fcc, K_VID_PROPS* props, KX_VID_PTR* ptr, BSTR) {
  return VideoLock(type, fcc, props, ptr);
}

STDMETHODIMP CKXFrame::KXVideoUnlock() { return VideoUnlock(); }

STDMETHODIMP CKXFrame::BufferSharedIdGet(LONGLONG* pllSharedID, DWORD* pdwProcessID, DWORD* pdwFlags) {
  if (pllSharedID) {
    const HRESULT hr = SharedExport(this, pllSharedID);
    if (FAILED(hr)) return hr;
  }
  if (pdwProcessID) *pdwProcessID = static_cast<DWORD>(getpid());
  if (pdwFlags) *pdwFlags = 0;
  return S_OK;
}

}  // namespace kxrt
