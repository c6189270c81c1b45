// Frame accessors and side data.
#include "runtime/frameaccess.h"

#include <cmath>
#include <cstdlib>

#include <atlbase.h>
#include <typelib/internal.h>

#include "runtime/autoobj.h"
#include "runtime/clock.h"
#include "runtime/frametime.h"
#include "runtime/mediaformat.h"
#include "runtime/runtimeobj.h"

K_AV_PROPS KXFrameAVPropsGet(IUnknown* frame, INT* samplesOut, BYTE** videoOut, BYTE** audioOut, INT* isFrameOut) {
  K_AV_PROPS props{};
  KX_VID_PTR planes{};
  INT samples = 0;
  BYTE* audio = nullptr;
  CComQIPtr<IKXFrame> f(frame);
  if (isFrameOut) *isFrameOut = f ? 1 : 0;
  if (f) {
    f->KXAVPropsGet(&props, &samples);
    if (videoOut) f->KXVideoGetBytesEx(&planes);
    if (audioOut) {
      INT size = 0;
      f->KXAudioGetBytes(&size, &audio);
    }
  }
  if (samplesOut) *samplesOut = samples;
  if (audioOut) *audioOut = audio;
  if (videoOut) *videoOut = FramePlanePtrGet(&planes, 0, nullptr);
  return props;
}

BYTE* FramePlanePtrGet(const KX_VID_PTR* videoPtr, int plane, INT* rowBytesOut) {
  if (!videoPtr) return nullptr;
  if (plane < 0) plane = 0;
  if (plane > 1) plane = 2;
  const INT r = videoPtr->cbVideoRowBytes[plane];
  auto address = static_cast<LONGLONG>(videoPtr->lpVideoPlanes[plane]);
  if (address && r < 0) address += static_cast<LONGLONG>(videoPtr->szVideoPlanes[plane].cy - 1) * r;
  if (rowBytesOut && r != 0) *rowBytesOut = r < 0 ? -r : r;
  return reinterpret_cast<BYTE*>(static_cast<intptr_t>(address));
}

namespace {

// The period of a frame (100-ns units): from its video rate, else its time
// span, else the duration of its audio, snapped to a standard frame
// duration; when none of these is positive, from defaultRate (25 frames
// per second when that is not above 0 either).
double FramePeriodOf(IKXFrame* frame, const K_TIME& time, double defaultRate) {
  double period = 0;
  if (frame) {
    K_AV_PROPS props{};
    INT samples = 0;
    frame->KXAVPropsGet(&props, &samples);
    const double rate = props.vidProps.dblRate;
    if (rate > 0) period = 10000000.0 / rate;
    else if (time.rtEndTime > time.rtStartTime) period = static_cast<double>(time.rtEndTime - time.rtStartTime);
    else if (samples > 0 && props.audProps.nSamplesPerSec > 0)
      period = static_cast<double>(samples) * 10000000.0 / props.audProps.nSamplesPerSec;
    if (period > 0) {
      int64_t rounded = caldre::runtime::detail::RoundHalfAway(period);
      bool matched = false;
      const double exact = FrameTimeSnap(rounded, &matched);
      if (matched) period = exact;
    }
  }
  if (!(period > 0)) period = 10000000.0 / (defaultRate > 0 ? defaultRate : 25.0);
  return period;
}

}  // namespace

K_TIME KXFrameTimeGet(IUnknown* frame, LONGLONG* durationOut, double defaultRate) {
  K_TIME time{};
  CComQIPtr<IKXFrame> f(frame);
  if (f) f->KXTimeGet(&time);
  if (durationOut) {
    if (time.rtStartTime + 10000 < time.rtEndTime) *durationOut = time.rtEndTime - time.rtStartTime;
    else *durationOut = caldre::runtime::detail::RoundHalfAway(FramePeriodOf(f, time, defaultRate));
  }
  return time;
}

int FrameGPUTypeGet(IUnknown* frame, INT* dxgiOut) {
  const K_AV_PROPS props = KXFrameAVPropsGet(frame);
  const int flags = static_cast<int>(props.vidProps.eGPUFlags);
  if (dxgiOut) *dxgiOut = flags & 0xFFF;
  if (flags == 0) return 0;
  return (flags & eGTF_GPU_SeparateFields) ? 2 : 1;
}

namespace {
IUnknown* StoreTarget(IUnknown* object) { return object ? object : KXFactoryGet(); }
}  // namespace

LONGLONG StoreValueGet(IUnknown* object, const OLECHAR* name, INT* sizeOut, LONGLONG defaultValue) {
  CComQIPtr<IKXSideData> side(StoreTarget(object));
  if (!side) return defaultValue;
  CComBSTR key(name ? name : u"");
  INT size = -1;
  LONGLONG value = defaultValue;
  side->KXDataGet(key, &size, &value);
  if (sizeOut) *sizeOut = size;
  return value;
}

HRESULT StoreValueSet(IUnknown* object, const OLECHAR* name, LONGLONG value, INT size) {
  CComQIPtr<IKXSideData> side(StoreTarget(object));
  if (!side) return E_NOINTERFACE;
  CComBSTR key(name ? name : u"");
  return side->KXDataSet(key, size, value);
}

HRESULT StoreObjectSet(IUnknown* object, const OLECHAR* name, IUnknown* item) {
  CComQIPtr<IKXSideData> side(StoreTarget(object));
  if (!side) return E_NOINTERFACE;
  CComBSTR key(name ? name : u"");
  return side->KXObjSet(key, item);
}

HRESULT StoreObjectGet(IUnknown* object, const OLECHAR* name, IUnknown** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComQIPtr<IKXSideData> side(StoreTarget(object));
  if (!side) return E_NOINTERFACE;
  CComBSTR key(name ? name : u"");
  return side->KXObjGet(key, out, FALSE);
}

double FrameAgeGet(IUnknown* frame, LONGLONG* stampOut) {
  const LONGLONG stamp = StoreValueGet(frame, kFrameCreationStamp, nullptr, 0);
  if (stampOut) *stampOut = stamp;
  if (stamp == 0) return 0;
  return static_cast<double>(LocalTimeGet() - stamp) / 10000.0;
}

int FrameFieldViewCheck(IUnknown* frame, LONGLONG* offsetOut) {
  CComQIPtr<IKXFrame> f(frame);
  if (!f) return 0;
  KX_FRAME_INFO info{};
  f->KXAllGet(&info);
  const INT natural = VidPropsRowBytesGet(&info.avProps.vidProps);
  const INT rowBytes = info.avProps.vidProps.nRowBytes;
  CComBSTR key(kFrameViewBase);
  INT size = -1;
  LONGLONG base = 0;
  f->KXDataGet(key, &size, &base);
  const auto distance = static_cast<int32_t>(static_cast<uint32_t>(info.lpVideo - base));
  if (offsetOut) *offsetOut = distance;
  // Only a frame that keeps the full frame's address is a view.
  if (size >= 0 && natural > 0 && rowBytes == 2 * natural) {
    if (distance == rowBytes / 2) return 2;
    if (distance == 0) return 1;
  }
  return 0;
}

HRESULT FrameLoudnessSet(IUnknown* frame, const LUFS_METERS& lufs) {
  CComQIPtr<IKXFrame> f(frame);
  if (!f) return E_INVALIDARG;
  K_AV_PROPS props{};
  INT samples = 0;
  f->KXAVPropsGet(&props, &samples);
  props.ancData.audOriginal.lufs = lufs;
  props.ancData.audOutput.lufs = lufs;
  CComBSTR mode(u"override");
  return f->KXAVPropsSet(&props, mode);
}

bool ObjectPacketInfoGet(IUnknown* object, K_PACKET_INFO* info, K_TIME* time, K_STREAM_INFO* stream) {
  if (info) *info = K_PACKET_INFO{};
  if (time) *time = K_TIME{};
  if (stream) *stream = K_STREAM_INFO{};
  CComQIPtr<IKXPacket> packet(object);
  if (!packet) return false;
  if (info) packet->PacketInfoGet(info);
  if (time) packet->PacketTimeGet(time);
  if (stream) packet->PacketStreamInfoGet(stream);
  return true;
}

HRESULT KXFrameQuery(IUnknown* object, IKXFrame** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!object) return E_NOINTERFACE;
  return object->QueryInterface(__uuidof(IKXFrame), reinterpret_cast<void**>(out));
}

HRESULT FrameExQuery(IUnknown* object, IKFrame_I** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!object) return E_NOINTERFACE;
  return object->QueryInterface(__uuidof(IKFrame_I), reinterpret_cast<void**>(out));
}

HRESULT FrameSideDataCopy(IUnknown* from, IUnknown* to) {
  CComQIPtr<IKXFrame> source(from);
  CComQIPtr<IKXFrame> target(to);
  if (!source || !target) return E_NOINTERFACE;
  KX_FRAME_INFO info{};
  source->KXAllGet(&info);
  if (info.nDataCount <= 0 && info.nObjCount <= 0 && info.nStrCount <= 0) return S_FALSE;
  CComBSTR empty(u"");
  CComPtr<IUnknown> store;
  source->KXObjGet(empty, &store, FALSE);
  target->KXObjSet(empty, store);
  return S_OK;
}
