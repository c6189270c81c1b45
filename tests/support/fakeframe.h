// The one stand-in frame of the tests: every frame interface (IKXFrame with
// its side data, IKFrame, the internal IKFrame_I) over fields the test sets
// directly: format, time, planes, audio, process and named side data. Clones
// and cuts are new frames; prints and cuts are recorded. Each frame carries
// an id of the test's choosing, read through ITestFrame_I, so that a test can
// tell which frame came back.
#pragma once

#include <atlbase.h>
#include <atlcom.h>

#include <map>
#include <string>
#include <vector>

#include "typelib/frames.h"
#include "typelib/internal.h"

// The tests' own frame interface: the internal frame interface with the id
// of the fake frame.
struct ITestFrame_I : public IKFrame_I {
  STDMETHOD_(int, TestFrameId)() = 0;

 protected:
  ~ITestFrame_I() = default;
};
CALDRE_DEFINE_UUID(ITestFrame_I, 0x21D2C061, 0xBBD8, 0x42C1, 0xBC, 0xB4, 0xB4, 0x86, 0xA2, 0x43, 0x86, 0x8C);

namespace caldre::test {

class ATL_NO_VTABLE FakeFrame : public CComObjectRootEx<CComMultiThreadModel>,
                                public IKXFrame,
                                public IKXSideData,
                                public ITestFrame_I {
 public:
  BEGIN_COM_MAP(FakeFrame)
  COM_INTERFACE_ENTRY(IKXFrame)
  COM_INTERFACE_ENTRY(IKXSideData)
  COM_INTERFACE_ENTRY(IKFrame)
  COM_INTERFACE_ENTRY(IKFrame_I)
  COM_INTERFACE_ENTRY(ITestFrame_I)
  END_COM_MAP()

  // A new frame (of a test's class derived from this one) with one
  // reference for the caller.
  template <class T = FakeFrame>
  static T* MakeOf() {
    CComObject<T>* f = nullptr;
    CComObject<T>::CreateInstance(&f);
    f->AddRef();
    return f;
  }
  static FakeFrame* Make() { return MakeOf<FakeFrame>(); }

  int id = 0;
  K_AV_PROPS props{};
  INT samples = 0;
  K_TIME time{};
  KX_VID_PTR planes{};
  std::vector<BYTE> audio;
  LONGLONG lpVideo = 0;
  DWORD pid = GetCurrentProcessId();
  std::map<std::u16string, std::pair<INT, LONGLONG>> data;
  std::map<std::u16string, CComPtr<IUnknown>> objects;
  std::map<std::u16string, std::u16string> strings;
  std::u16string lastRemap;
  std::vector<std::u16string> prints;
  int cutField = 0;

  static std::u16string Key(BSTR name) { return name ? std::u16string(name) : std::u16string(); }

  STDMETHODIMP_(int) TestFrameId() override { return id; }

  // IKXFrame
  STDMETHODIMP KXGetProcessID(DWORD* p) override {
    if (p) *p = pid;
    return S_OK;
  }
  STDMETHODIMP KXAVPropsGet(K_AV_PROPS* p, INT* n) override {
    if (p) *p = props;
    if (n) *n = samples;
    return S_OK;
  }
  STDMETHODIMP KXAVPropsSet(const K_AV_PROPS* p, BSTR remap) override {
    if (p) props = *p;
    lastRemap = Key(remap);
    return S_OK;
  }
  STDMETHODIMP KXTimeGet(K_TIME* t) override {
    if (t) *t = time;
    return S_OK;
  }
  STDMETHODIMP KXTimeSet(const K_TIME* t) override {
    if (t) time = *t;
    return S_OK;
  }
  STDMETHODIMP KXWaitAsync() override { return S_OK; }
  STDMETHODIMP KXAllGet(KX_FRAME_INFO* info) override {
    *info = KX_FRAME_INFO{};
    info->mTime = time;
    info->avProps = props;
    info->lpVideo = lpVideo;
    info->dwProcessID = pid;
    info->nDataCount = static_cast<INT>(data.size());
    info->nObjCount = static_cast<INT>(objects.size());
    info->nStrCount = static_cast<INT>(strings.size());
    return S_OK;
  }
  STDMETHODIMP KXAudioGetBytes(INT* size, BYTE** bytes) override {
    if (size) *size = static_cast<INT>(audio.size());
    if (bytes) *bytes = audio.empty() ? nullptr : audio.data();
    return S_OK;
  }
  STDMETHODIMP KXAudioSet(const K_AUD_PROPS*, INT, const BYTE*) override { return E_NOTIMPL; }
  STDMETHODIMP KXAudioAlloc(const K_AUD_PROPS*, INT) override { return E_NOTIMPL; }
  STDMETHODIMP KXAudioChannelGetBytes(INT, BOOL, INT*, BYTE**) override { return E_NOTIMPL; }
  STDMETHODIMP KXAudioChannelsUpdate() override { return E_NOTIMPL; }
  STDMETHODIMP KXAudioGain(BSTR, double, double) override { return E_NOTIMPL; }
  STDMETHODIMP KXVideoGetBytes(INT*, BYTE**) override { return E_NOTIMPL; }
  // A clone has the format and time, and the id + 500.
  STDMETHODIMP KXClone(IKXFrame** out, eKFrameClone, eKXCC) override {
    FakeFrame* c = Make();
    c->id = id + 500;
    c->props = props;
    c->time = time;
    *out = c;
    return S_OK;
  }
  // A cut of one field is progressive, with the id * 10 + field.
  STDMETHODIMP KXCut(INT field, const RECT*, IKXFrame** out) override {
    FakeFrame* c = Make();
    c->id = id * 10 + field;
    c->props = props;
    c->props.vidProps.eInterlace = eKI_Progressive;
    c->cutField = field;
    *out = c;
    return S_OK;
  }
  STDMETHODIMP KXConvert(const K_AV_PROPS*, IKXFrame**, INT*, BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP KXOverlay(IUnknown*, IUnknown*, INT, INT, double, BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP KXOverlayRect(IUnknown*, IUnknown*, const KX_RECT*, eKXOverlayFlags, double, BSTR, BSTR) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP KXPrint(BSTR text, double, const KX_RECT*, eKXTextFlags, BSTR) override {
    prints.push_back(text ? text : u"");
    return S_OK;
  }
  STDMETHODIMP KXSave(eKFrameClone, INT*, BYTE**) override { return E_NOTIMPL; }
  STDMETHODIMP KXLoad(eKFrameClone, INT, const BYTE*) override { return E_NOTIMPL; }
  STDMETHODIMP KXReserved25() override { return E_NOTIMPL; }
  STDMETHODIMP KXReserved26() override { return E_NOTIMPL; }
  STDMETHODIMP KXReserved27() override { return E_NOTIMPL; }
  STDMETHODIMP KXReserved28() override { return E_NOTIMPL; }
  STDMETHODIMP KXReserved29() override { return E_NOTIMPL; }
  STDMETHODIMP KXReserved39() override { return E_NOTIMPL; }
  STDMETHODIMP KXReserved40() override { return E_NOTIMPL; }
  STDMETHODIMP KXReserved41() override { return E_NOTIMPL; }
  STDMETHODIMP KXReserved42() override { return E_NOTIMPL; }
  STDMETHODIMP KXReserved43() override { return E_NOTIMPL; }
  STDMETHODIMP KXVideoGetBytesEx(KX_VID_PTR* p) override {
    *p = planes;
    return S_OK;
  }

  // Side data (IKXFrame and IKXSideData share these).
  STDMETHODIMP KXDataGetByIndex(INT, BSTR*, INT*, LONGLONG*) override { return E_NOTIMPL; }
  STDMETHODIMP KXDataGet(BSTR name, INT* size, LONGLONG* value) override {
    auto it = data.find(Key(name));
    if (it == data.end()) return S_FALSE;
    if (size) *size = it->second.first;
    if (value) *value = it->second.second;
    return S_OK;
  }
  STDMETHODIMP KXDataSet(BSTR name, INT size, LONGLONG value) override {
    if (size == -1 && value == 0) data.erase(Key(name));
    else data[Key(name)] = {size, value};
    return S_OK;
  }
  STDMETHODIMP KXObjGetByIndex(INT, BSTR*, IUnknown**, BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP KXObjGet(BSTR name, IUnknown** out, BOOL) override {
    auto it = objects.find(Key(name));
    *out = nullptr;
    if (it == objects.end()) return S_FALSE;
    return it->second.CopyTo(out);
  }
  STDMETHODIMP KXObjSet(BSTR name, IUnknown* object) override {
    if (object) objects[Key(name)] = object;
    else objects.erase(Key(name));
    return S_OK;
  }
  STDMETHODIMP KXStrGetByIndex(INT, BSTR*, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP KXStrGet(BSTR name, BSTR* value) override {
    auto it = strings.find(Key(name));
    *value = nullptr;
    if (it == strings.end()) return S_FALSE;
    *value = SysAllocString(it->second.c_str());
    return S_OK;
  }
  STDMETHODIMP KXStrSet(BSTR name, BSTR value) override {
    strings[Key(name)] = Key(value);
    return S_OK;
  }

  // IKFrame
  STDMETHODIMP FrameAVPropsGet(K_AV_PROPS* p) override { return KXAVPropsGet(p, nullptr); }
  STDMETHODIMP FrameAVPropsSet(const K_AV_PROPS*) override { return E_NOTIMPL; }
  STDMETHODIMP FrameTimeGet(K_TIME* t) override { return KXTimeGet(t); }
  STDMETHODIMP FrameTimeSet(const K_TIME* t) override { return KXTimeSet(t); }
  STDMETHODIMP FrameAudioGetBytes(INT*, BYTE**) override { return E_NOTIMPL; }
  STDMETHODIMP FrameVideoGetBytes(INT*, BYTE**) override { return E_NOTIMPL; }
  STDMETHODIMP FrameVideoGetHbitmap(HBITMAP*) override { return E_NOTIMPL; }
  STDMETHODIMP FrameVideoSaveToFile(BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP FrameAudioSaveToFile(BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP FrameDataGetByIndex(INT, DWORD*, INT*, LONGLONG*) override { return E_NOTIMPL; }
  STDMETHODIMP FrameDataGet(DWORD, INT*, LONGLONG*) override { return E_NOTIMPL; }
  STDMETHODIMP FrameDataSet(DWORD, INT, const BYTE*) override { return E_NOTIMPL; }
  STDMETHODIMP FrameClone(IKFrame**, eKFrameClone, eKXCC) override { return E_NOTIMPL; }
  STDMETHODIMP FrameCut(INT, const RECT*, IKFrame**) override { return E_NOTIMPL; }
  STDMETHODIMP FrameConvert(const K_AV_PROPS*, IKFrame**, INT*, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP FrameOverlay(IUnknown*, IUnknown*, INT, INT, double, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP FrameRelease() override { return S_OK; }

  // IKFrame_I
  STDMETHODIMP FrameVideoPointerGet(BYTE** v) override {
    if (v) *v = reinterpret_cast<BYTE*>(static_cast<intptr_t>(lpVideo));
    return S_OK;
  }
  STDMETHODIMP FrameAudioBytesSet(INT, const BYTE*) override { return E_NOTIMPL; }
  STDMETHODIMP FrameAllGet(K_TIME* t, K_AV_PROPS* p, INT* cbAudio, BYTE** a, INT* cbVideo, BYTE** v) override {
    if (t) *t = time;
    if (p) *p = props;
    if (cbAudio) *cbAudio = static_cast<INT>(audio.size());
    if (a) *a = audio.empty() ? nullptr : audio.data();
    if (cbVideo) *cbVideo = 0;
    if (v) *v = nullptr;
    return S_OK;
  }
  STDMETHODIMP FrameAudioReplace(INT, const BYTE*) override { return E_NOTIMPL; }
};

}  // namespace caldre::test
