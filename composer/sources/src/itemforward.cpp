// The interfaces an item shows as its inner object's: each call takes a
// counted reference to the inner object, asks it for the interface of the
// same name and calls the same method (no item lock held meanwhile).
#include "kitem.h"

#define ITEM_FWD(I, call)                          \
  do {                                             \
    CComPtr<I> inner = InnerAs<I>();               \
    return inner ? inner->call : E_NOINTERFACE;    \
  } while (0)

// IKFormat
STDMETHODIMP CCoKItem::FormatVideoGetCount(eKFormatType t, INT* n) { ITEM_FWD(IKFormat, FormatVideoGetCount(t, n)); }
STDMETHODIMP CCoKItem::FormatVideoGetByIndex(eKFormatType t, INT i, K_VID_PROPS* p, BSTR* n) {
  ITEM_FWD(IKFormat, FormatVideoGetByIndex(t, i, p, n));
}
STDMETHODIMP CCoKItem::FormatVideoSet(eKFormatType t, const K_VID_PROPS* p) { ITEM_FWD(IKFormat, FormatVideoSet(t, p)); }
STDMETHODIMP CCoKItem::FormatVideoGet(eKFormatType t, K_VID_PROPS* p, INT* i, BSTR* n) {
  ITEM_FWD(IKFormat, FormatVideoGet(t, p, i, n));
}
STDMETHODIMP CCoKItem::FormatAudioGetCount(eKFormatType t, INT* n) { ITEM_FWD(IKFormat, FormatAudioGetCount(t, n)); }
STDMETHODIMP CCoKItem::FormatAudioGetByIndex(eKFormatType t, INT i, K_AUD_PROPS* p, BSTR* n) {
  ITEM_FWD(IKFormat, FormatAudioGetByIndex(t, i, p, n));
}
STDMETHODIMP CCoKItem::FormatAudioSet(eKFormatType t, const K_AUD_PROPS* p) { ITEM_FWD(IKFormat, FormatAudioSet(t, p)); }
STDMETHODIMP CCoKItem::FormatAudioGet(eKFormatType t, K_AUD_PROPS* p, INT* i, BSTR* n) {
  ITEM_FWD(IKFormat, FormatAudioGet(t, p, i, n));
}

// IKDevice
STDMETHODIMP CCoKItem::DeviceGetCount(INT t, BSTR k, INT* n) { ITEM_FWD(IKDevice, DeviceGetCount(t, k, n)); }
STDMETHODIMP CCoKItem::DeviceGetByIndex(INT t, BSTR k, INT i, BSTR* n, BSTR* x) {
  ITEM_FWD(IKDevice, DeviceGetByIndex(t, k, i, n, x));
}
STDMETHODIMP CCoKItem::DeviceSet(BSTR k, BSTR n, BSTR p) { ITEM_FWD(IKDevice, DeviceSet(k, n, p)); }
STDMETHODIMP CCoKItem::DeviceGet(BSTR k, BSTR* n, BSTR* x) { ITEM_FWD(IKDevice, DeviceGet(k, n, x)); }
STDMETHODIMP CCoKItem::DeviceShowProps(BSTR k, BSTR t, LONGLONG w) { ITEM_FWD(IKDevice, DeviceShowProps(k, t, w)); }

// IKPreview
STDMETHODIMP CCoKItem::PreviewEnable(BSTR c, INT a, INT v) { ITEM_FWD(IKPreview, PreviewEnable(c, a, v)); }
STDMETHODIMP CCoKItem::PreviewWindowSet(BSTR c, LONGLONG w) { ITEM_FWD(IKPreview, PreviewWindowSet(c, w)); }
STDMETHODIMP CCoKItem::PreviewFullScreen(BSTR c, INT f, INT d) { ITEM_FWD(IKPreview, PreviewFullScreen(c, f, d)); }
STDMETHODIMP CCoKItem::PreviewIsFullScreen(BSTR c, INT* f, INT* d) { ITEM_FWD(IKPreview, PreviewIsFullScreen(c, f, d)); }
STDMETHODIMP CCoKItem::PreviewAudioVolumeSet(BSTR c, INT n, DOUBLE a) {
  ITEM_FWD(IKPreview, PreviewAudioVolumeSet(c, n, a));
}
STDMETHODIMP CCoKItem::PreviewAudioVolumeGet(BSTR c, INT n, DOUBLE* a) {
  ITEM_FWD(IKPreview, PreviewAudioVolumeGet(c, n, a));
}
STDMETHODIMP CCoKItem::PreviewSetCursor(BSTR c, eKCursorType t) { ITEM_FWD(IKPreview, PreviewSetCursor(c, t)); }
STDMETHODIMP CCoKItem::PreviewIsEnabled(BSTR c, INT* a, INT* v) { ITEM_FWD(IKPreview, PreviewIsEnabled(c, a, v)); }
STDMETHODIMP CCoKItem::PreviewWindowSetVB6(BSTR c, LONG w) { ITEM_FWD(IKPreview, PreviewWindowSetVB6(c, w)); }

// IKAudio
STDMETHODIMP CCoKItem::AudioSplitStringGet(BSTR* s, INT* n) { ITEM_FWD(IKAudio, AudioSplitStringGet(s, n)); }
STDMETHODIMP CCoKItem::AudioSplitStringSet(BSTR s) { ITEM_FWD(IKAudio, AudioSplitStringSet(s)); }
STDMETHODIMP CCoKItem::AudioTracksSetCount(INT n) { ITEM_FWD(IKAudio, AudioTracksSetCount(n)); }
STDMETHODIMP CCoKItem::AudioTracksGetCount(INT* n) { ITEM_FWD(IKAudio, AudioTracksGetCount(n)); }
STDMETHODIMP CCoKItem::AudioTrackGetByIndex(INT i, BSTR* d, IKAudioTrack** t) {
  ITEM_FWD(IKAudio, AudioTrackGetByIndex(i, d, t));
}
STDMETHODIMP CCoKItem::AudioChannelsPerTrackSet(INT n) { ITEM_FWD(IKAudio, AudioChannelsPerTrackSet(n)); }
STDMETHODIMP CCoKItem::AudioChannelsPerTrackGet(INT* n) { ITEM_FWD(IKAudio, AudioChannelsPerTrackGet(n)); }
STDMETHODIMP CCoKItem::AudioTrackAdd(INT s, BSTR c, BSTR d, IKAudioTrack** t) {
  ITEM_FWD(IKAudio, AudioTrackAdd(s, c, d, t));
}
STDMETHODIMP CCoKItem::AudioTrackRemove(IKAudioTrack* t) { ITEM_FWD(IKAudio, AudioTrackRemove(t)); }

// IConnectionPointContainer: a client that subscribes to an item gets the
// inner object's events.
STDMETHODIMP CCoKItem::EnumConnectionPoints(IEnumConnectionPoints** e) {
  ITEM_FWD(IConnectionPointContainer, EnumConnectionPoints(e));
}
STDMETHODIMP CCoKItem::FindConnectionPoint(REFIID riid, IConnectionPoint** cp) {
  ITEM_FWD(IConnectionPointContainer, FindConnectionPoint(riid, cp));
}

// IKPlaylist: changes of the list renew the item's play time.
HRESULT CCoKItem::PlaylistChanged(HRESULT hr) {
  if (FAILED(hr)) return hr;
  UpdatePlayTime(false, false);
  ChangedNotify();
  return S_OK;
}
STDMETHODIMP CCoKItem::PlaylistGetCount(INT* n, DOUBLE* d) { ITEM_FWD(IKPlaylist, PlaylistGetCount(n, d)); }
STDMETHODIMP CCoKItem::PlaylistGetByIndex(INT i, DOUBLE* o, BSTR* p, IKItem** it) {
  ITEM_FWD(IKPlaylist, PlaylistGetByIndex(i, o, p, it));
}
STDMETHODIMP CCoKItem::PlaylistAdd(IUnknown* e, BSTR p, BSTR q, INT* i, IKItem** it) {
  CComPtr<IKPlaylist> list = InnerAs<IKPlaylist>();
  return list ? PlaylistChanged(list->PlaylistAdd(e, p, q, i, it)) : E_NOINTERFACE;
}
STDMETHODIMP CCoKItem::PlaylistCommandAdd(BSTR c, BSTR p, IUnknown* t, INT* i, IKItem** it) {
  CComPtr<IKPlaylist> list = InnerAs<IKPlaylist>();
  return list ? PlaylistChanged(list->PlaylistCommandAdd(c, p, t, i, it)) : E_NOINTERFACE;
}
STDMETHODIMP CCoKItem::PlaylistRemove(IKItem* it) {
  CComPtr<IKPlaylist> list = InnerAs<IKPlaylist>();
  return list ? PlaylistChanged(list->PlaylistRemove(it)) : E_NOINTERFACE;
}
STDMETHODIMP CCoKItem::PlaylistRemoveByIndex(INT i, INT x) {
  CComPtr<IKPlaylist> list = InnerAs<IKPlaylist>();
  return list ? PlaylistChanged(list->PlaylistRemoveByIndex(i, x)) : E_NOINTERFACE;
}
STDMETHODIMP CCoKItem::PlaylistReorder(INT i, INT m) { ITEM_FWD(IKPlaylist, PlaylistReorder(i, m)); }
STDMETHODIMP CCoKItem::PlaylistPosSet(INT i, DOUBLE t, DOUBLE p) { ITEM_FWD(IKPlaylist, PlaylistPosSet(i, t, p)); }
STDMETHODIMP CCoKItem::PlaylistPosGet(INT* i, INT* n, DOUBLE* f, DOUBLE* l) { ITEM_FWD(IKPlaylist, PlaylistPosGet(i, n, f, l)); }
STDMETHODIMP CCoKItem::PlaylistGetByOffset(DOUBLE l, INT* i, DOUBLE* o, IKItem** it) {
  ITEM_FWD(IKPlaylist, PlaylistGetByOffset(l, i, o, it));
}
STDMETHODIMP CCoKItem::PlaylistBackgroundSet(IUnknown*, BSTR, BSTR, IKItem**) { return kItemNotHere; }
STDMETHODIMP CCoKItem::PlaylistBackgroundGet(BSTR*, IKItem**) { return kItemNotHere; }

// IKDeckControl: no inner object E_NOTIMPL; an inner object without deck
// control answers the query's result.
#define ITEM_DECK(call)                                                          \
  do {                                                                           \
    CComPtr<IUnknown> inner;                                                     \
    inner.Attach(m_inner.AutoObjAddRefGet());                                    \
    if (!inner) return E_NOTIMPL;                                                \
    CComPtr<IKDeckControl> deck;                                                 \
    const HRESULT q = inner->QueryInterface(__uuidof(IKDeckControl), reinterpret_cast<void**>(&deck)); \
    if (FAILED(q) || !deck) return FAILED(q) ? q : E_NOINTERFACE;                \
    return deck->call;                                                           \
  } while (0)

STDMETHODIMP CCoKItem::DeckOpen(BSTR p) { ITEM_DECK(DeckOpen(p)); }
STDMETHODIMP CCoKItem::DeckClose() { ITEM_DECK(DeckClose()); }
STDMETHODIMP CCoKItem::DeckGetCurrentState(LONG* s) { ITEM_DECK(DeckGetCurrentState(s)); }
STDMETHODIMP CCoKItem::DeckSetStandby(LONG s) { ITEM_DECK(DeckSetStandby(s)); }
STDMETHODIMP CCoKItem::DeckSendCommand(BSTR c, BSTR* r) { ITEM_DECK(DeckSendCommand(c, r)); }
STDMETHODIMP CCoKItem::DeckSendCommand_I(BYTE* c, LONG n, BYTE* r, LONG* rn) { ITEM_DECK(DeckSendCommand_I(c, n, r, rn)); }
STDMETHODIMP CCoKItem::DeckPlay() { ITEM_DECK(DeckPlay()); }
STDMETHODIMP CCoKItem::DeckStop() { ITEM_DECK(DeckStop()); }
STDMETHODIMP CCoKItem::DeckTogglePlayStop() { ITEM_DECK(DeckTogglePlayStop()); }
STDMETHODIMP CCoKItem::DeckEject() { ITEM_DECK(DeckEject()); }
STDMETHODIMP CCoKItem::DeckGoToTimecode(const K_TIMECODE* t) { ITEM_DECK(DeckGoToTimecode(t)); }
STDMETHODIMP CCoKItem::DeckFastForward() { ITEM_DECK(DeckFastForward()); }
STDMETHODIMP CCoKItem::DeckRewind() { ITEM_DECK(DeckRewind()); }
STDMETHODIMP CCoKItem::DeckStepForward() { ITEM_DECK(DeckStepForward()); }
STDMETHODIMP CCoKItem::DeckStepBack() { ITEM_DECK(DeckStepBack()); }
STDMETHODIMP CCoKItem::DeckJog(DOUBLE r) { ITEM_DECK(DeckJog(r)); }
STDMETHODIMP CCoKItem::DeckShuttle(DOUBLE r) { ITEM_DECK(DeckShuttle(r)); }
STDMETHODIMP CCoKItem::DeckGetTimecodeString(BSTR* t) { ITEM_DECK(DeckGetTimecodeString(t)); }
STDMETHODIMP CCoKItem::DeckGetTimecode(K_TIMECODE* t) { ITEM_DECK(DeckGetTimecode(t)); }
STDMETHODIMP CCoKItem::DeckSetPreroll(LONG f) { ITEM_DECK(DeckSetPreroll(f)); }
STDMETHODIMP CCoKItem::DeckGetPreroll(LONG* f) { ITEM_DECK(DeckGetPreroll(f)); }
STDMETHODIMP CCoKItem::DeckSetCaptureOffset(LONG f) { ITEM_DECK(DeckSetCaptureOffset(f)); }
STDMETHODIMP CCoKItem::DeckGetCaptureOffset(LONG* f) { ITEM_DECK(DeckGetCaptureOffset(f)); }
STDMETHODIMP CCoKItem::DeckSetExportOffset(LONG f) { ITEM_DECK(DeckSetExportOffset(f)); }
STDMETHODIMP CCoKItem::DeckGetExportOffset(LONG* f) { ITEM_DECK(DeckGetExportOffset(f)); }
STDMETHODIMP CCoKItem::DeckGetManualExportOffset(LONG* f) { ITEM_DECK(DeckGetManualExportOffset(f)); }
STDMETHODIMP CCoKItem::DeckStartExport(const K_TIMECODE* i, const K_TIMECODE* o) { ITEM_DECK(DeckStartExport(i, o)); }
STDMETHODIMP CCoKItem::DeckStartCapture(const K_TIMECODE* i, const K_TIMECODE* o) { ITEM_DECK(DeckStartCapture(i, o)); }
STDMETHODIMP CCoKItem::DeckGetDeviceID(BSTR* d) { ITEM_DECK(DeckGetDeviceID(d)); }
STDMETHODIMP CCoKItem::DeckAbort() { ITEM_DECK(DeckAbort()); }
STDMETHODIMP CCoKItem::DeckCrashRecordStart() { ITEM_DECK(DeckCrashRecordStart()); }
STDMETHODIMP CCoKItem::DeckCrashRecordStop() { ITEM_DECK(DeckCrashRecordStop()); }
