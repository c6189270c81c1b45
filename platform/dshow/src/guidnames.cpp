// The names of DirectShow and COM identifiers for diagnostic texts
// (dshow/guidnames.h): the identifiers this layer defines, under their
// identifier names (categories and system filters under their display
// names; an alias of another identifier, such as TIME_FORMAT_NONE of
// GUID_NULL, is left out).
#include "dshow/guidnames.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>

#include <dmodshow.h>
#include <dmoreg.h>
#include <dshow.h>
#include <uuids.h>

namespace {

#define N(id) \
  { &id, u"" #id }
#define I(iface) \
  { &__uuidof(iface), u"" #iface }

// clang-format off
GuidNameEntry g_names[] = {
    {&GUID_NULL, u"GUID_NULL"},
    N(AMPROPSETID_Pin),
    {&CLSID_ACMWrapper, u"ACM Wrapper"},
    {&CLSID_AVIDec, u"AVI Decompressor"},
    {&CLSID_AsyncReader, u"File Source (Async.)"},
    {&CLSID_AudioCompressorCategory, u"Audio Compressor Category"},
    {&CLSID_AudioInputDeviceCategory, u"Audio Input Device Category"},
    {&CLSID_AviSplitter, u"AVI Splitter"},
    {&CLSID_CDeviceMoniker, u"Device Moniker"},
    {&CLSID_CMpegAudioCodec, u"MPEG Audio Decoder"},
    {&CLSID_DMOWrapperFilter, u"DMO Wrapper Filter"},
    {&CLSID_DSoundRender, u"Audio Renderer (DirectSound)"},
    {&CLSID_DVSplitter, u"DV Splitter"},
    {&CLSID_DVVideoCodec, u"DV Video Decoder"},
    {&CLSID_FilterGraph, u"Filter Graph"},
    {&CLSID_FilterGraphNoThread, u"Filter Graph (no thread)"},
    {&CLSID_LegacyAmFilterCategory, u"DirectShow Filters"},
    {&CLSID_MPEG1Splitter, u"MPEG-1 Stream Splitter"},
    {&CLSID_MPEG2Demultiplexer, u"MPEG-2 Demultiplexer"},
    {&CLSID_MjpegDec, u"MJPEG Decompressor"},
    {&CLSID_NullRenderer, u"Null Renderer"},
    {&CLSID_SystemClock, u"System Clock"},
    {&CLSID_SystemDeviceEnum, u"System Device Enumerator"},
    {&CLSID_VideoCompressorCategory, u"Video Compressor Category"},
    {&CLSID_VideoInputDeviceCategory, u"Video Input Device Category"},
    {&CLSID_VideoRenderer, u"Video Renderer"},
    {&CLSID_WAVEParser, u"Wave Parser"},
    {&CLSID_WMAsfReader, u"WM ASF Reader"},
    N(DMOCATEGORY_AUDIO_DECODER),
    N(DMOCATEGORY_VIDEO_DECODER),
    N(FORMAT_DvInfo),
    N(FORMAT_None),
    N(FORMAT_VideoInfo),
    N(FORMAT_VideoInfo2),
    N(FORMAT_WaveFormatEx),
    N(MEDIASUBTYPE_ARGB32),
    N(MEDIASUBTYPE_AVC1),
    N(MEDIASUBTYPE_Asf),
    N(MEDIASUBTYPE_Avi),
    N(MEDIASUBTYPE_H264),
    N(MEDIASUBTYPE_HDYC),
    N(MEDIASUBTYPE_I420),
    N(MEDIASUBTYPE_IEEE_FLOAT),
    N(MEDIASUBTYPE_IYU2),
    N(MEDIASUBTYPE_MJPG),
    N(MEDIASUBTYPE_MPEG1Audio),
    N(MEDIASUBTYPE_MPEG1Payload),
    N(MEDIASUBTYPE_MPEG1System),
    N(MEDIASUBTYPE_MPEG1Video),
    N(MEDIASUBTYPE_MPEG2_PROGRAM),
    N(MEDIASUBTYPE_MPEG2_TRANSPORT),
    N(MEDIASUBTYPE_MPEG2_VIDEO),
    N(MEDIASUBTYPE_NV12),
    N(MEDIASUBTYPE_PCM),
    N(MEDIASUBTYPE_RGB24),
    N(MEDIASUBTYPE_RGB32),
    N(MEDIASUBTYPE_RGB555),
    N(MEDIASUBTYPE_RGB565),
    N(MEDIASUBTYPE_RGB8),
    N(MEDIASUBTYPE_UYVY),
    N(MEDIASUBTYPE_WAVE),
    N(MEDIASUBTYPE_Y422),
    N(MEDIASUBTYPE_Y444),
    N(MEDIASUBTYPE_YUY2),
    N(MEDIASUBTYPE_YV12),
    N(MEDIASUBTYPE_YVYU),
    N(MEDIASUBTYPE_dvsd),
    N(MEDIASUBTYPE_r210),
    N(MEDIASUBTYPE_v210),
    N(MEDIATYPE_Audio),
    N(MEDIATYPE_Interleaved),
    N(MEDIATYPE_Stream),
    N(MEDIATYPE_Video),
    N(PIN_CATEGORY_CAPTURE),
    N(TIME_FORMAT_MEDIA_TIME),
    I(IAMFilterMiscFlags),
    I(IAMStreamConfig),
    I(IAsyncReader),
    I(IBaseFilter),
    I(IBasicAudio),
    I(IBasicVideo),
    I(ICreateDevEnum),
    I(IDMOWrapperFilter),
    I(IEnumDMO),
    I(IEnumFilters),
    I(IEnumMediaTypes),
    I(IEnumPins),
    I(IFileSourceFilter),
    I(IFilterGraph),
    I(IFilterGraph2),
    I(IGraphBuilder),
    I(IKsPropertySet),
    I(IMediaControl),
    I(IMediaEvent),
    I(IMediaEventEx),
    I(IMediaEventSink),
    I(IMediaFilter),
    I(IMediaSample),
    I(IMediaSample2),
    I(IMediaSeeking),
    I(IMemAllocator),
    I(IMemAllocatorCallbackTemp),
    I(IMemAllocatorNotifyCallbackTemp),
    I(IMemInputPin),
    I(IPin),
    I(IReferenceClock),
};
// clang-format on

#undef N
#undef I

GuidNameTable g_table{g_names, std::size(g_names), nullptr};
std::atomic<bool> g_sorted{false};
std::mutex g_sortLock;

bool Less(const GuidNameEntry& a, const GuidNameEntry& b) { return std::memcmp(a.id, b.id, sizeof(GUID)) < 0; }

}  // namespace

const GuidNameTable* GuidNameTables() { return &g_table; }

void GuidNamesSort() {
  if (g_sorted.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> g(g_sortLock);
  if (g_sorted.load(std::memory_order_relaxed)) return;
  for (GuidNameTable* t = &g_table; t; t = t->next) std::sort(t->entries, t->entries + t->count, Less);
  g_sorted.store(true, std::memory_order_release);
}

const OLECHAR* GuidNameFind(REFGUID id) {
  if (!g_sorted.load(std::memory_order_acquire)) return u"";
  const GuidNameEntry key{&id, nullptr};
  for (const GuidNameTable* t = &g_table; t; t = t->next) {
    const GuidNameEntry* begin = t->entries;
    const GuidNameEntry* end = begin + t->count;
    const GuidNameEntry* at = std::lower_bound(begin, end, key, Less);
    if (at != end && std::memcmp(at->id, &id, sizeof(GUID)) == 0) return at->name;
  }
  return u"";
}
