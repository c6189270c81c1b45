// Stand-ins for the playlist and its file source, registered inside a test
// with CoRegisterClassObject under the classes of KPlaylist and KFile. They
// implement every interface the Playlist commands call (the list, its
// transport, formats, audio, preview; items with their breaks, formats and
// audio tracks; frames) over plain fields the test sets, and write each call
// the host makes into one log in order: "P0.FilePlayStart",
// "a.mp4.FileInOutGet", "Track.TrackGainSet(-1,3,0)", "File.ObjectStart".
// Any method's answer can be scripted by name.
#pragma once

#include <windows.h>
#include <atlbase.h>
#include <atlcom.h>
#include <objbase.h>
#include <oleauto.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <typelib/classes.h>
#include <typelib/devices.h>
#include <typelib/frames.h>
#include <typelib/objects.h>
#include <typelib/playlist.h>

#include "object_fixtures.h"
#include "propsstub.h"
#include "request.h"

namespace caldre::host::test {

inline BSTR Bstr(const std::string& s) {
  std::u16string w(s.begin(), s.end());
  return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}
inline std::string Num(double v) { return FormatFloat(v); }

// Expected calls of the command tables: `calls` `times` over, and parts
// joined in order.
inline std::vector<std::string> Repeat(const std::vector<std::string>& calls, int times) {
  std::vector<std::string> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), calls.begin(), calls.end());
  return out;
}
inline std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The log and the scripted answers every stand-in shares.
class PlaylistWorld {
 public:
  // False: calls are not written down (benchmarks run for long).
  std::atomic<bool> recording{true};
  void Note(const std::string& call) {
    if (!recording) return;
    std::lock_guard g(lock_);
    log_.push_back(call);
  }
  std::vector<std::string> Log() {
    std::lock_guard g(lock_);
    return log_;
  }
  std::vector<std::string> TakeLog() {
    std::lock_guard g(lock_);
    std::vector<std::string> out;
    out.swap(log_);
    return out;
  }
  // "Method" -> the HRESULT every stand-in answers for it.
  std::map<std::string, HRESULT> answers;
  HRESULT Answer(const std::string& method) {
    auto it = answers.find(method);
    return it == answers.end() ? S_OK : it->second;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> log_;
};

// Props over a map, the name prefixed to each logged call.
class PropsPart : public caldre::test::PropsNotImplemented<IKProps> {
 public:
  std::map<std::string, std::string> props;
  STDMETHODIMP PropsSet(BSTR name, BSTR value) override {
    Log("PropsSet(" + Narrow(name) + "," + Narrow(value) + ")");
    HRESULT hr = World().Answer("PropsSet");
    if (SUCCEEDED(hr)) props[Narrow(name)] = Narrow(value);
    return hr;
  }
  STDMETHODIMP PropsGet(BSTR name, BSTR* value) override {
    Log("PropsGet(" + Narrow(name) + ")");
    *value = nullptr;
    HRESULT hr = World().Answer("PropsGet");
    if (FAILED(hr)) return hr;
    auto it = props.find(Narrow(name));
    if (it == props.end()) return S_FALSE;
    *value = Bstr(it->second);
    return S_OK;
  }

 protected:
  virtual void Log(const std::string& call) = 0;
  virtual PlaylistWorld& World() = 0;
};

// A frame: its format and levels, and what saving it does.
class ATL_NO_VTABLE FakeListFrame : public CComObjectRootEx<CComMultiThreadModel>, public IKFrame {
 public:
  BEGIN_COM_MAP(FakeListFrame)
  COM_INTERFACE_ENTRY(IKFrame)
  END_COM_MAP()
  PlaylistWorld* world = nullptr;
  K_AV_PROPS props{};
  HRESULT saveResult = S_OK;
  bool writeFile = true;  // a successful save writes the file
  std::vector<std::string> saved;

  static CComPtr<IKFrame> Make(PlaylistWorld* w, CComObject<FakeListFrame>** out = nullptr) {
    CComObject<FakeListFrame>* f = nullptr;
    CComObject<FakeListFrame>::CreateInstance(&f);
    f->world = w;
    if (out) *out = f;
    return CComPtr<IKFrame>(f);
  }
  STDMETHODIMP FrameAVPropsGet(K_AV_PROPS* p) override {
    world->Note("Frame.FrameAVPropsGet");
    *p = props;
    return S_OK;
  }
  STDMETHODIMP FrameVideoSaveToFile(BSTR name) override {
    const std::string path = Narrow(name);
    world->Note("Frame.FrameVideoSaveToFile");
    saved.push_back(path);
    if (FAILED(saveResult)) return saveResult;
    if (writeFile) {
      FILE* f = std::fopen(path.c_str(), "wb");
      if (f) {
        std::fputs("frame", f);
        std::fclose(f);
      }
    }
    return saveResult;
  }
  STDMETHODIMP FrameAVPropsSet(const K_AV_PROPS*) override { return E_NOTIMPL; }
  STDMETHODIMP FrameTimeGet(K_TIME*) override { return E_NOTIMPL; }
  STDMETHODIMP FrameTimeSet(const K_TIME*) override { return E_NOTIMPL; }
  STDMETHODIMP FrameAudioGetBytes(INT*, BYTE**) override { return E_NOTIMPL; }
  STDMETHODIMP FrameVideoGetBytes(INT*, BYTE**) override { return E_NOTIMPL; }
  STDMETHODIMP FrameVideoGetHbitmap(HBITMAP*) override { return E_NOTIMPL; }
  STDMETHODIMP FrameAudioSaveToFile(BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP FrameDataGetByIndex(INT, DWORD*, INT*, LONGLONG*) override { return E_NOTIMPL; }
  STDMETHODIMP FrameDataGet(DWORD, INT*, LONGLONG*) override { return E_NOTIMPL; }
  STDMETHODIMP FrameDataSet(DWORD, INT, const BYTE*) override { return E_NOTIMPL; }
  STDMETHODIMP FrameClone(IKFrame**, eKFrameClone, eKXCC) override { return E_NOTIMPL; }
  STDMETHODIMP FrameCut(INT, const RECT*, IKFrame**) override { return E_NOTIMPL; }
  STDMETHODIMP FrameConvert(const K_AV_PROPS*, IKFrame**, INT*, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP FrameOverlay(IUnknown*, IUnknown*, INT, INT, double, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP FrameRelease() override { return E_NOTIMPL; }
};

// The first audio track of an object.
class ATL_NO_VTABLE FakeTrack : public CComObjectRootEx<CComMultiThreadModel>, public IKAudioTrack {
 public:
  BEGIN_COM_MAP(FakeTrack)
  COM_INTERFACE_ENTRY(IKAudioTrack)
  END_COM_MAP()
  PlaylistWorld* world = nullptr;
  double gain = 0;
  STDMETHODIMP TrackGainSet(INT channel, DOUBLE g, DOUBLE time) override {
    world->Note("Track.TrackGainSet(" + std::to_string(channel) + "," + Num(g) + "," + Num(time) + ")");
    return world->Answer("TrackGainSet");
  }
  STDMETHODIMP TrackGainGet(INT channel, DOUBLE* g) override {
    world->Note("Track.TrackGainGet(" + std::to_string(channel) + ")");
    *g = gain;
    return S_OK;
  }
  STDMETHODIMP TrackLoudnessGet(K_AUDIO_TRACK_LOUDNESS*, K_AUDIO_TRACK_LOUDNESS*) override { return E_NOTIMPL; }
  STDMETHODIMP TrackModeSet(eKAudioTrackMode, INT, DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP TrackModeGet(eKAudioTrackMode*, INT*, DOUBLE*) override { return E_NOTIMPL; }
  STDMETHODIMP TrackIsVirtual(INT*, INT*, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP TrackChannelsGet(INT*, INT*, INT*) override { return E_NOTIMPL; }
  STDMETHODIMP TrackChannelsSet(INT) override { return E_NOTIMPL; }
  STDMETHODIMP TrackOrderSet(INT) override { return E_NOTIMPL; }
  STDMETHODIMP TrackOrderGet(INT*) override { return E_NOTIMPL; }
  STDMETHODIMP TrackChannelOrderSet(INT, INT, INT) override { return E_NOTIMPL; }
  STDMETHODIMP TrackChannelOrderGet(INT, INT, INT*) override { return E_NOTIMPL; }
  STDMETHODIMP TrackMuteSet(INT, INT, DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP TrackMuteGet(INT, INT*) override { return E_NOTIMPL; }
};

// Audio tracks and formats: the parts items and playlists share.
class MediaParts : public IKAudio, public IKFormat {
 public:
  int tracks = 0;
  double trackGain = 0;
  std::vector<std::pair<K_VID_PROPS, std::string>> video;  // the format list
  std::vector<std::pair<K_AUD_PROPS, std::string>> audio;
  K_VID_PROPS inputVideo{};
  K_AUD_PROPS inputAudio{};

  // IKAudio
  STDMETHODIMP AudioTracksGetCount(INT* n) override {
    Log("AudioTracksGetCount");
    *n = tracks;
    return S_OK;
  }
  STDMETHODIMP AudioTrackGetByIndex(INT index, BSTR* description, IKAudioTrack** track) override {
    Log("AudioTrackGetByIndex(" + std::to_string(index) + ")");
    *description = nullptr;
    CComObject<FakeTrack>* t = nullptr;
    CComObject<FakeTrack>::CreateInstance(&t);
    t->world = &World();
    t->gain = trackGain;
    t->AddRef();
    *track = t;
    return S_OK;
  }
  STDMETHODIMP AudioSplitStringGet(BSTR*, INT*) override { return E_NOTIMPL; }
  STDMETHODIMP AudioSplitStringSet(BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP AudioTracksSetCount(INT) override { return E_NOTIMPL; }
  STDMETHODIMP AudioChannelsPerTrackSet(INT) override { return E_NOTIMPL; }
  STDMETHODIMP AudioChannelsPerTrackGet(INT*) override { return E_NOTIMPL; }
  STDMETHODIMP AudioTrackAdd(INT, BSTR, BSTR, IKAudioTrack**) override { return E_NOTIMPL; }
  STDMETHODIMP AudioTrackRemove(IKAudioTrack*) override { return E_NOTIMPL; }

  // IKFormat: an index outside a list answers S_FALSE and writes nothing.
  STDMETHODIMP FormatVideoGetCount(eKFormatType t, INT* n) override {
    Log("FormatVideoGetCount(" + std::to_string(t) + ")");
    *n = static_cast<INT>(video.size());
    return World().Answer("FormatVideoGetCount");
  }
  STDMETHODIMP FormatVideoGetByIndex(eKFormatType t, INT i, K_VID_PROPS* p, BSTR* name) override {
    Log("FormatVideoGetByIndex(" + std::to_string(t) + "," + std::to_string(i) + ")");
    if (i < 0 || i >= static_cast<INT>(video.size())) return S_FALSE;
    *p = video[i].first;
    *name = Bstr(video[i].second);
    return S_OK;
  }
  STDMETHODIMP FormatVideoSet(eKFormatType t, const K_VID_PROPS* p) override {
    Log("FormatVideoSet(" + std::to_string(t) + "," + VideoText(*p) + ")");
    return World().Answer("FormatVideoSet");
  }
  STDMETHODIMP FormatVideoGet(eKFormatType t, K_VID_PROPS* p, INT* index, BSTR* name) override {
    Log("FormatVideoGet(" + std::to_string(t) + ")");
    *p = inputVideo;
    *index = -1;
    *name = nullptr;
    return S_OK;
  }
  STDMETHODIMP FormatAudioGetCount(eKFormatType t, INT* n) override {
    Log("FormatAudioGetCount(" + std::to_string(t) + ")");
    *n = static_cast<INT>(audio.size());
    return S_OK;
  }
  STDMETHODIMP FormatAudioGetByIndex(eKFormatType t, INT i, K_AUD_PROPS* p, BSTR* name) override {
    Log("FormatAudioGetByIndex(" + std::to_string(t) + "," + std::to_string(i) + ")");
    if (i < 0 || i >= static_cast<INT>(audio.size())) return S_FALSE;
    *p = audio[i].first;
    *name = Bstr(audio[i].second);
    return S_OK;
  }
  STDMETHODIMP FormatAudioSet(eKFormatType t, const K_AUD_PROPS* p) override {
    Log("FormatAudioSet(" + std::to_string(t) + "," + std::to_string(p->nChannels) + "," +
        std::to_string(p->nSamplesPerSec) + "," + std::to_string(p->nBitsPerSample) + ")");
    return S_OK;
  }
  STDMETHODIMP FormatAudioGet(eKFormatType t, K_AUD_PROPS* p, INT* index, BSTR* name) override {
    Log("FormatAudioGet(" + std::to_string(t) + ")");
    *p = inputAudio;
    *index = -1;
    *name = nullptr;
    return S_OK;
  }

  static std::string VideoText(const K_VID_PROPS& p) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "fcc=%08X %dx%d row=%d il=%d ar=%d:%d rate=%s scale=%d", static_cast<unsigned>(p.fccType),
                  p.nWidth, p.nHeight, p.nRowBytes, static_cast<int>(p.eInterlace), p.nAspectX, p.nAspectY,
                  Num(p.dblRate).c_str(), static_cast<int>(p.eScaleType));
    return buf;
  }

 protected:
  virtual void Log(const std::string& call) = 0;
  virtual PlaylistWorld& World() = 0;
};

// The transport calls items and playlists answer alike, over their times;
// `I` is the interface that carries IKFile's methods (IKItem or IKFile).
template <class I>
class TransportPart : public I {
 public:
  double in = 0, out = 0, duration = 0, position = 0;

  STDMETHODIMP FileNameGet(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP FileInOutGet(DOUBLE* i, DOUBLE* o, DOUBLE* d) override {
    if (World().recording) Log("FileInOutGet");
    *i = in;
    *o = out;
    *d = duration;
    return World().Answer(AnswerPrefix() + "FileInOutGet");
  }
  STDMETHODIMP FilePosSet(DOUBLE p, DOUBLE preroll) override {
    Log("FilePosSet(" + Num(p) + "," + Num(preroll) + ")");
    return S_OK;
  }
  STDMETHODIMP FilePosGet(DOUBLE* p) override {
    if (World().recording) Log("FilePosGet");
    *p = position;
    return S_OK;
  }
  STDMETHODIMP FilePlayStart() override {
    Log("FilePlayStart");
    return World().Answer(AnswerPrefix() + "FilePlayStart");
  }
  STDMETHODIMP FilePlayPause(DOUBLE t) override {
    Log("FilePlayPause(" + Num(t) + ")");
    return S_OK;
  }
  STDMETHODIMP FilePlayStop(DOUBLE t) override {
    Log("FilePlayStop(" + Num(t) + ")");
    return S_OK;
  }
  STDMETHODIMP FileInOutSetTC(const K_TIMECODE*, const K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHODIMP FileInOutGetTC(K_TIMECODE*, K_TIMECODE*, INT*) override { return E_NOTIMPL; }
  STDMETHODIMP FilePosSetTC(const K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHODIMP FilePosGetTC(K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHODIMP FileFrameGetByTC(const K_TIMECODE*, IKFrame**) override { return E_NOTIMPL; }

 protected:
  virtual void Log(const std::string& call) = 0;
  virtual PlaylistWorld& World() = 0;
  // Scripted answers of items are named "Item<Method>".
  virtual std::string AnswerPrefix() const = 0;
};

// One item of a playlist: a file, a command, or a nested playlist or live
// object.
class ATL_NO_VTABLE FakeItem : public CComObjectRootEx<CComMultiThreadModel>,
                               public TransportPart<IKItem>,
                               public PropsPart,
                               public IKBreaks,
                               public MediaParts {
 public:
  BEGIN_COM_MAP(FakeItem)
  COM_INTERFACE_ENTRY(IKItem)
  COM_INTERFACE_ENTRY(IKFile)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKBreaks)
  COM_INTERFACE_ENTRY(IKAudio)
  COM_INTERFACE_ENTRY(IKFormat)
  END_COM_MAP()

  PlaylistWorld* world = nullptr;
  std::string name;  // the label in the log: the path or the command text
  std::string path;
  eKItemType type = eKPIT_File;
  eKState state = eKS_Stopped;
  std::string command;
  CComPtr<IUnknown> inner;
  int breaks = 0;
  CComPtr<IKFrame> frame;  // what FileFrameGet gives
  HRESULT nameSetResult = S_OK;

  static CComPtr<CComObject<FakeItem>> Make(PlaylistWorld* w, const std::string& label) {
    CComObject<FakeItem>* i = nullptr;
    CComObject<FakeItem>::CreateInstance(&i);
    i->world = w;
    i->name = label;
    i->duration = 10;
    return CComPtr<CComObject<FakeItem>>(i);
  }

  // IKFile
  STDMETHODIMP FileNameSet(BSTR file, BSTR params) override {
    Log("FileNameSet(" + Narrow(file) + "," + Narrow(params) + ")");
    if (SUCCEEDED(nameSetResult)) path = Narrow(file);
    return nameSetResult;
  }
  STDMETHODIMP FileInOutSet(DOUBLE i, DOUBLE o) override {
    Log("FileInOutSet(" + Num(i) + "," + Num(o) + ")");
    return S_OK;
  }
  STDMETHODIMP FileStateGet(eKState* s, DOUBLE* remaining) override {
    if (world->recording) Log("FileStateGet");
    *s = state;
    *remaining = 0;
    return S_OK;
  }
  STDMETHODIMP FileRateSet(DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP FileRateGet(DOUBLE*) override { return E_NOTIMPL; }
  STDMETHODIMP FileFrameGet(DOUBLE p, DOUBLE preroll, IKFrame** f) override {
    Log("FileFrameGet(" + Num(p) + "," + Num(preroll) + ")");
    *f = frame;
    if (frame) frame.p->AddRef();
    return frame ? S_OK : E_FAIL;
  }

  // IKItem
  STDMETHODIMP ItemTypeGet(eKItemType* t) override {
    Log("ItemTypeGet");
    *t = type;
    return S_OK;
  }
  STDMETHODIMP ItemStartTimeSet(const K_DATETIME* d, eKStartType t) override {
    char buf[96];
    std::snprintf(buf, sizeof buf, "ItemStartTimeSet(%04d-%02d-%02d %02d:%02d:%02d.%03d,%d)", d->nYear, d->nMonth,
                  d->nDay, d->nHour, d->nMinute, d->nSecond, d->nMilliseconds, static_cast<int>(t));
    Log(t == eKST_Off ? "ItemStartTimeSet(off)" : buf);
    return S_OK;
  }
  STDMETHODIMP ItemTimesGet(K_DATETIME*, K_DATETIME*, eKStartType*) override { return E_NOTIMPL; }
  STDMETHODIMP ItemPlayTimeGet(DOUBLE*) override { return E_NOTIMPL; }
  STDMETHODIMP ItemCommandSet(BSTR c, BSTR params, IUnknown* target) override {
    Log("ItemCommandSet(" + Narrow(c) + "," + Narrow(params) + "," + (target ? "target" : "null") + ")");
    command = Narrow(c);
    return S_OK;
  }
  STDMETHODIMP ItemCommandGet(BSTR* c, BSTR* params, IUnknown** target) override {
    Log("ItemCommandGet");
    *c = Bstr(command);
    *params = nullptr;
    *target = nullptr;
    return S_OK;
  }
  STDMETHODIMP ItemInnerGet(IUnknown** i) override {
    Log("ItemInnerGet");
    *i = inner;
    if (inner) inner.p->AddRef();
    return S_OK;
  }
  STDMETHODIMP ItemCommandExecute(IUnknown*) override { return E_NOTIMPL; }
  STDMETHODIMP ItemPosGet(DOUBLE*, INT*) override { return E_NOTIMPL; }

  // IKBreaks
  STDMETHODIMP BreaksGetCount(INT* n, DOUBLE* total) override {
    Log("BreaksGetCount");
    *n = breaks;
    *total = 0;
    return S_OK;
  }
  STDMETHODIMP BreaksGetByIndex(INT, DOUBLE*, BSTR*, IKItem**) override { return E_NOTIMPL; }
  STDMETHODIMP BreaksAdd(DOUBLE t, IUnknown* object, BSTR p, BSTR params, IKItem** added) override {
    Log("BreaksAdd(" + Num(t) + "," + (object ? "object" : "null") + "," + Narrow(p) + "," + Narrow(params) + ")");
    *added = nullptr;
    return S_OK;
  }
  STDMETHODIMP BreaksCommandAdd(DOUBLE t, BSTR c, BSTR params, IUnknown* target, IKItem** added) override {
    Log("BreaksCommandAdd(" + Num(t) + "," + Narrow(c) + "," + Narrow(params) + "," + (target ? "target" : "null") + ")");
    *added = nullptr;
    return S_OK;
  }
  STDMETHODIMP BreaksRemove(IKItem*) override { return E_NOTIMPL; }
  STDMETHODIMP BreaksRemoveByIndex(INT i, INT extra) override {
    Log("BreaksRemoveByIndex(" + std::to_string(i) + "," + std::to_string(extra) + ")");
    return breaks == 0 ? E_INVALIDARG : S_OK;
  }
  STDMETHODIMP BreaksTimeSet(INT, DOUBLE) override { return E_NOTIMPL; }

 protected:
  void Log(const std::string& call) override {
    if (world->recording) world->Note(name + "." + call);
  }
  PlaylistWorld& World() override { return *world; }
  std::string AnswerPrefix() const override { return "Item"; }
};
using Item = CComObject<FakeItem>;

// The playlist: its list of items, transport, formats, audio and preview.
class ATL_NO_VTABLE FakePlaylist : public CComObjectRootEx<CComMultiThreadModel>,
                                   public IKPlaylist,
                                   public TransportPart<IKFile>,
                                   public IKObject,
                                   public PropsPart,
                                   public MediaParts,
                                   public IKPreview {
 public:
  BEGIN_COM_MAP(FakePlaylist)
  COM_INTERFACE_ENTRY(IKPlaylist)
  COM_INTERFACE_ENTRY(IKFile)
  COM_INTERFACE_ENTRY(IKObject)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKAudio)
  COM_INTERFACE_ENTRY(IKFormat)
  COM_INTERFACE_ENTRY(IKPreview)
  END_COM_MAP()

  PlaylistWorld* world = nullptr;
  std::string label;  // "P0", "P1", ... in the order made
  std::vector<CComPtr<Item>> items;
  // FileStateGet answers these in turn, the last one from then on.
  std::deque<eKState> states{eKS_Stopped};
  double rate = 1;
  int current = -1, next = -1;
  double fileTime = 0, listTime = 0;
  // PlaylistPosGet answers these current indexes in turn before `current`.
  std::deque<int> currentSeq;
  int addFailures = 0;              // adds that bring back no item first
  eKState addedState = eKS_Stopped;  // the state of added items
  CComPtr<IKFrame> frame;           // what ObjectFrameGet gives
  double attenuation = 0;
  // Called inside PlaylistGetByIndex: the list changing while a command runs.
  std::function<void(FakePlaylist&, INT)> onGetByIndex;

  CComPtr<Item> Add(const std::string& label, eKItemType t = eKPIT_File) {
    CComPtr<Item> i = FakeItem::Make(world, label);
    i->type = t;
    i->path = label;
    if (t == eKPIT_Command) i->command = label;
    items.push_back(i);
    return i;
  }

  // IKPlaylist
  STDMETHODIMP PlaylistGetCount(INT* n, DOUBLE* total) override {
    if (world->recording) Log("PlaylistGetCount");
    *n = static_cast<INT>(items.size());
    *total = 0;
    for (auto& i : items) *total += i->duration;
    return S_OK;
  }
  STDMETHODIMP PlaylistGetByIndex(INT index, DOUBLE* offset, BSTR* p, IKItem** item) override {
    if (world->recording) Log("PlaylistGetByIndex(" + std::to_string(index) + ")");
    if (onGetByIndex) onGetByIndex(*this, index);
    *item = nullptr;
    *p = nullptr;
    *offset = 0;
    if (index == -1) index = current;
    if (index < 0 || index >= static_cast<INT>(items.size())) return E_INVALIDARG;
    *p = Bstr(items[index]->path);
    *item = items[index];
    (*item)->AddRef();
    return S_OK;
  }
  STDMETHODIMP PlaylistAdd(IUnknown* object, BSTR p, BSTR params, INT* index, IKItem** item) override {
    Log("PlaylistAdd(" + std::string(object ? "object" : "null") + "," + Narrow(p) + "," + Narrow(params) + "," +
        std::to_string(*index) + ")");
    *item = nullptr;
    if (addFailures > 0) {
      --addFailures;
      return E_FAIL;
    }
    CComPtr<Item> i = FakeItem::Make(world, object ? "inner" : Narrow(p));
    i->path = Narrow(p);
    i->state = addedState;
    if (object) {
      CComPtr<IKPlaylist> nested;
      i->type = SUCCEEDED(object->QueryInterface(__uuidof(IKPlaylist), reinterpret_cast<void**>(&nested)))
                    ? eKPIT_Playlist
                    : eKPIT_Live;
      i->inner = object;
    }
    Insert(i, index);
    *item = i;
    (*item)->AddRef();
    return S_OK;
  }
  STDMETHODIMP PlaylistCommandAdd(BSTR c, BSTR params, IUnknown* target, INT* index, IKItem** item) override {
    Log("PlaylistCommandAdd(" + Narrow(c) + "," + Narrow(params) + "," + (target ? "target" : "null") + "," +
        std::to_string(*index) + ")");
    CComPtr<Item> i = FakeItem::Make(world, "cmd");
    i->type = eKPIT_Command;
    i->command = Narrow(c);
    Insert(i, index);
    *item = i;
    (*item)->AddRef();
    return S_OK;
  }
  STDMETHODIMP PlaylistRemove(IKItem*) override { return E_NOTIMPL; }
  STDMETHODIMP PlaylistRemoveByIndex(INT index, INT extra) override {
    Log("PlaylistRemoveByIndex(" + std::to_string(index) + "," + std::to_string(extra) + ")");
    if (index < 0 || extra < 0 || index + extra >= static_cast<INT>(items.size())) return E_INVALIDARG;
    items.erase(items.begin() + index, items.begin() + index + extra + 1);
    return S_OK;
  }
  STDMETHODIMP PlaylistReorder(INT index, INT moveBy) override {
    Log("PlaylistReorder(" + std::to_string(index) + "," + std::to_string(moveBy) + ")");
    return E_INVALIDARG;
  }
  STDMETHODIMP PlaylistPosSet(INT index, DOUBLE t, DOUBLE preroll) override {
    Log("PlaylistPosSet(" + std::to_string(index) + "," + Num(t) + "," + Num(preroll) + ")");
    return S_OK;
  }
  STDMETHODIMP PlaylistPosGet(INT* index, INT* n, DOUBLE* ft, DOUBLE* lt) override {
    if (world->recording) Log("PlaylistPosGet");
    int c = current;
    if (!currentSeq.empty()) {
      c = currentSeq.front();
      currentSeq.pop_front();
    }
    *index = c;
    *n = next;
    *ft = fileTime;
    *lt = listTime;
    return S_OK;
  }
  STDMETHODIMP PlaylistGetByOffset(DOUBLE, INT*, DOUBLE*, IKItem**) override { return E_NOTIMPL; }
  STDMETHODIMP PlaylistBackgroundSet(IUnknown* object, BSTR p, BSTR params, IKItem** item) override {
    Log("PlaylistBackgroundSet(" + std::string(object ? "object" : "null") + "," + Narrow(p) + "," + Narrow(params) + ")");
    *item = FakeItem::Make(world, "background").Detach();
    return S_OK;
  }
  STDMETHODIMP PlaylistBackgroundGet(BSTR*, IKItem**) override { return E_NOTIMPL; }

  // IKFile: the list's transport
  STDMETHODIMP FileNameSet(BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP FileInOutSet(DOUBLE, DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP FileStateGet(eKState* s, DOUBLE* remaining) override {
    if (world->recording) Log("FileStateGet");
    *s = states.front();
    if (states.size() > 1) states.pop_front();
    *remaining = 0;
    return World().Answer("FileStateGet");
  }
  STDMETHODIMP FileRateSet(DOUBLE r) override {
    Log("FileRateSet(" + Num(r) + ")");
    return S_OK;
  }
  STDMETHODIMP FileRateGet(DOUBLE* r) override {
    if (world->recording) Log("FileRateGet");
    *r = rate;
    return S_OK;
  }
  STDMETHODIMP FileFrameGet(DOUBLE, DOUBLE, IKFrame**) override { return E_NOTIMPL; }

  // IKObject
  STDMETHODIMP ObjectNameSet(BSTR n) override {
    Log("ObjectNameSet(" + Narrow(n) + ")");
    return S_OK;
  }
  STDMETHODIMP ObjectNameGet(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectStart(IUnknown*) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectClose() override {
    Log("ObjectClose");
    return S_OK;
  }
  STDMETHODIMP ObjectStateGet(eKState* s) override {
    *s = eKS_Stopped;
    return S_OK;
  }
  STDMETHODIMP ObjectCallbackSet(IKCallback* cb, LONGLONG data) override {
    Log("ObjectCallbackSet(" + std::to_string(data) + ")");
    callback = cb;
    return S_OK;
  }
  STDMETHODIMP ObjectCallbackSetFunc(LONGLONG, LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectCommandExecute(BSTR, BSTR, IUnknown*, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectVirtualSourceCreate(INT, BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectFrameGet(IKFrame** f, BSTR param) override {
    Log("ObjectFrameGet(" + Narrow(param) + ")");
    *f = frame;
    if (frame) frame.p->AddRef();
    return frame ? S_OK : E_FAIL;
  }
  STDMETHODIMP ObjectGetInternal(BSTR, IUnknown**) override { return E_NOTIMPL; }
  CComPtr<IKCallback> callback;

  // IKPreview
  STDMETHODIMP PreviewEnable(BSTR ch, INT a, INT v) override {
    Log("PreviewEnable(" + Narrow(ch) + "," + std::to_string(a) + "," + std::to_string(v) + ")");
    return S_OK;
  }
  STDMETHODIMP PreviewWindowSet(BSTR ch, LONGLONG w) override {
    Log("PreviewWindowSet(" + Narrow(ch) + "," + std::to_string(w) + ")");
    return S_OK;
  }
  STDMETHODIMP PreviewFullScreen(BSTR, INT, INT) override { return E_NOTIMPL; }
  STDMETHODIMP PreviewIsFullScreen(BSTR, INT*, INT*) override { return E_NOTIMPL; }
  STDMETHODIMP PreviewAudioVolumeSet(BSTR ch, INT c, DOUBLE a) override {
    Log("PreviewAudioVolumeSet(" + Narrow(ch) + "," + std::to_string(c) + "," + Num(a) + ")");
    return S_OK;
  }
  STDMETHODIMP PreviewAudioVolumeGet(BSTR ch, INT c, DOUBLE* a) override {
    Log("PreviewAudioVolumeGet(" + Narrow(ch) + "," + std::to_string(c) + ")");
    *a = attenuation;
    return S_OK;
  }
  STDMETHODIMP PreviewSetCursor(BSTR ch, eKCursorType c) override {
    Log("PreviewSetCursor(" + Narrow(ch) + "," + std::to_string(static_cast<int>(c)) + ")");
    return S_OK;
  }
  STDMETHODIMP PreviewIsEnabled(BSTR, INT*, INT*) override { return E_NOTIMPL; }
  STDMETHODIMP PreviewWindowSetVB6(BSTR, LONG) override { return E_NOTIMPL; }

  void FinalRelease() { callback.Release(); }

 protected:
  void Log(const std::string& call) override {
    if (world->recording) world->Note(label + "." + call);
  }
  PlaylistWorld& World() override { return *world; }
  std::string AnswerPrefix() const override { return ""; }

 private:
  void Insert(const CComPtr<Item>& i, INT* index) {
    if (*index < 0 || *index > static_cast<INT>(items.size())) *index = static_cast<INT>(items.size());
    items.insert(items.begin() + *index, i);
  }
};
using List = CComObject<FakePlaylist>;

// The playlist's companion file source.
class ATL_NO_VTABLE FakeFileSource : public CComObjectRootEx<CComMultiThreadModel>,
                                     public IKFile,
                                     public IKObject,
                                     public PropsPart {
 public:
  BEGIN_COM_MAP(FakeFileSource)
  COM_INTERFACE_ENTRY(IKFile)
  COM_INTERFACE_ENTRY(IKObject)
  COM_INTERFACE_ENTRY(IKProps)
  END_COM_MAP()
  PlaylistWorld* world = nullptr;

  STDMETHODIMP FileNameSet(BSTR f, BSTR p) override {
    Log("FileNameSet(" + Narrow(f) + "," + Narrow(p) + ")");
    return World().Answer("FileFileNameSet");
  }
  STDMETHODIMP FileNameGet(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP FileInOutSet(DOUBLE, DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP FileInOutGet(DOUBLE*, DOUBLE*, DOUBLE*) override { return E_NOTIMPL; }
  STDMETHODIMP FilePosSet(DOUBLE, DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP FilePosGet(DOUBLE*) override { return E_NOTIMPL; }
  STDMETHODIMP FilePlayStart() override { return E_NOTIMPL; }
  STDMETHODIMP FilePlayPause(DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP FilePlayStop(DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP FileStateGet(eKState*, DOUBLE*) override { return E_NOTIMPL; }
  STDMETHODIMP FileRateSet(DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP FileRateGet(DOUBLE*) override { return E_NOTIMPL; }
  STDMETHODIMP FileFrameGet(DOUBLE, DOUBLE, IKFrame**) override { return E_NOTIMPL; }
  STDMETHODIMP FileInOutSetTC(const K_TIMECODE*, const K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHODIMP FileInOutGetTC(K_TIMECODE*, K_TIMECODE*, INT*) override { return E_NOTIMPL; }
  STDMETHODIMP FilePosSetTC(const K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHODIMP FilePosGetTC(K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHODIMP FileFrameGetByTC(const K_TIMECODE*, IKFrame**) override { return E_NOTIMPL; }

  STDMETHODIMP ObjectNameSet(BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectNameGet(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectStart(IUnknown* source) override {
    Log(std::string("ObjectStart(") + (source ? "object" : "null") + ")");
    props["file::info::duration"] = duration;
    return S_OK;
  }
  STDMETHODIMP ObjectClose() override { return E_NOTIMPL; }
  STDMETHODIMP ObjectStateGet(eKState*) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectCallbackSet(IKCallback*, LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectCallbackSetFunc(LONGLONG, LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectCommandExecute(BSTR, BSTR, IUnknown*, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectVirtualSourceCreate(INT, BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectFrameGet(IKFrame**, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectGetInternal(BSTR, IUnknown**) override { return E_NOTIMPL; }
  // The duration text its start reads.
  std::string duration = "12.48";

 protected:
  void Log(const std::string& call) override { world->Note("File." + call); }
  PlaylistWorld& World() override { return *world; }
};
using FileSource = CComObject<FakeFileSource>;

// Registers both classes for the life of the object; keeps what they made.
class PlaylistClasses : public IClassFactory {
 public:
  explicit PlaylistClasses(PlaylistWorld& world) : world_(world) {
    Register(CLSID_KPlaylist, &playlistCookie_);
    Register(CLSID_KFile, &fileCookie_);
  }
  ~PlaylistClasses() {
    CoRevokeClassObject(playlistCookie_);
    CoRevokeClassObject(fileCookie_);
  }
  List* Playlist(size_t i) {
    std::lock_guard g(lock_);
    return i < lists_.size() ? lists_[i].p : nullptr;
  }
  FileSource* File(size_t i) {
    std::lock_guard g(lock_);
    return i < files_.size() ? files_[i].p : nullptr;
  }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, __uuidof(IClassFactory))) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // One factory for both classes: a playlist is asked for IKPlaylist, the
    // file source for IKFile.
    if (IsEqualGUID(riid, __uuidof(IKPlaylist))) {
      List* l = nullptr;
      List::CreateInstance(&l);
      CComPtr<List> keep(l);
      l->world = &world_;
      std::lock_guard g(lock_);
      l->label = "P" + std::to_string(lists_.size());
      lists_.push_back(keep);
      return l->QueryInterface(riid, ppv);
    }
    FileSource* f = nullptr;
    FileSource::CreateInstance(&f);
    CComPtr<FileSource> keep(f);
    f->world = &world_;
    std::lock_guard g(lock_);
    files_.push_back(keep);
    return f->QueryInterface(riid, ppv);
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }

 private:
  void Register(const CLSID& clsid, DWORD* cookie) {
    CoRegisterClassObject(clsid, static_cast<IClassFactory*>(this), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, cookie);
  }
  PlaylistWorld& world_;
  std::mutex lock_;
  std::vector<CComPtr<List>> lists_;
  std::vector<CComPtr<FileSource>> files_;
  DWORD playlistCookie_ = 0, fileCookie_ = 0;
};

}  // namespace caldre::host::test
