// Runtime frames and the simulated card core's checkers: a frame a card
// plug-in delivered shown to a StreamChecker as a FrameView (UYVY, HDYC,
// YUY2, v210 and BGRA pictures, bottom-up ones turned upright, its audio,
// timecode and caption pair), and the essence a rig source emits for frame
// n made into a runtime frame (the picture in the frame's pixel format, the
// audio ramps, the timecode and the "C608" item), so that a playout test
// plays exactly what the checker expects. Header only: a test that uses it
// links the simulated card core and makes frames through the runtime
// module (KXFactoryGet).
#pragma once

#include <atlbase.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <runtime/runtimeobj.h>
#include <typelib/frames.h>
#include <typelib/transport.h>
#include <typelib/types.h>

#include "simcard/audio.h"
#include "simcard/checker.h"
#include "simcard/picture.h"
#include "simcard/rig.h"

namespace caldre::test {

// A frame seen by a checker, with the storage its view points into.
struct CardFrameView {
  simcard::FrameView view;
  std::vector<uint8_t> picture;  // a copy (bottom-up pictures turned)
  std::vector<uint8_t> audio;
  simcard::Timecode tc{};
  uint8_t cc[4] = {0x80, 0x80, 0x80, 0x80};
  bool ok = false;
};

inline bool CardPackingOf(UINT32 fcc, simcard::Packing* out) {
  switch (fcc) {
    case eKXCC_UYVY:
    case eKXCC_HDYC: *out = simcard::Packing::UYVY; return true;
    case eKXCC_YUY2: *out = simcard::Packing::YUY2; return true;
    case eKXCC_v210: *out = simcard::Packing::V210; return true;
    case eKXCC_ARGB32:
    case eKXCC_RGB32: *out = simcard::Packing::BGRA; return true;
    default: return false;
  }
}

// The view of a frame (picture rows as they lie in the frame, progressive:
// woven fields are rows of the picture); `arrival` is left unset.
inline CardFrameView CardViewOf(IKXFrame* frame) {
  CardFrameView v;
  if (!frame) return v;
  K_AV_PROPS p{};
  INT samples = 0;
  if (FAILED(frame->KXAVPropsGet(&p, &samples))) return v;
  simcard::Layout l;
  if (!CardPackingOf(p.vidProps.fccType, &l.packing)) return v;
  l.width = p.vidProps.nWidth;
  l.height = std::abs(p.vidProps.nHeight);
  l.rowBytes = p.vidProps.nRowBytes;
  l.bt601 = l.height <= 576 && l.width <= 1024;
  INT cb = 0;
  BYTE* bytes = nullptr;
  if (FAILED(frame->KXVideoGetBytes(&cb, &bytes)) || !bytes || static_cast<size_t>(cb) < l.Bytes()) return v;
  v.picture.assign(bytes, bytes + l.Bytes());
  const bool bottomUp = l.packing == simcard::Packing::BGRA && p.vidProps.nHeight > 0;
  if (bottomUp) {
    const size_t row = static_cast<size_t>(l.RowBytes());
    for (int r = 0; r < l.height; ++r)
      std::memcpy(v.picture.data() + static_cast<size_t>(r) * row, bytes + static_cast<size_t>(l.height - 1 - r) * row, row);
  }
  v.view.video[0] = v.picture.data();
  v.view.layout = l;
  v.view.links = 1;
  INT ab = 0;
  BYTE* audio = nullptr;
  if (samples > 0 && SUCCEEDED(frame->KXAudioGetBytes(&ab, &audio)) && audio && ab > 0) {
    v.audio.assign(audio, audio + ab);
    v.view.audio = v.audio.data();
    v.view.audioChannels = p.audProps.nChannels;
    v.view.audioBits = p.audProps.nBitsPerSample;
    v.view.audioSamples = samples;
  }
  K_TIME t{};
  frame->KXTimeGet(&t);
  v.tc = simcard::Timecode{t.tcFrame.nHours, t.tcFrame.nMinutes, t.tcFrame.nSeconds,
                           t.tcFrame.nFrames, static_cast<int32_t>(t.tcFrame.eTCFlags), t.tcFrame.nExtraCounter};
  v.view.tc = &v.tc;
  CComQIPtr<IKXSideData> side(frame);
  INT size = 0;
  LONGLONG address = 0;
  if (side && SUCCEEDED(side->KXDataGet(CComBSTR(u"C608"), &size, &address)) && size == 4 && address) {
    std::memcpy(v.cc, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), 4);
    v.view.cc = v.cc;
  }
  v.ok = true;
  return v;
}

// The essence of frame n of a rig source as a runtime frame of `format`
// (UYVY, HDYC, YUY2, v210 or BGRA, top-down rows, the rows `depth`
// covers; `audioChannels` 16-bit ramps at 48 kHz; the source's timecode;
// its caption pair as "C608").
inline CComPtr<IKXFrame> CardFrameOf(const simcard::Rig& rig, const simcard::Source& source, int64_t n, K_AV_PROPS format,
                                     int audioChannels, simcard::Depth depth = simcard::Depth::Full) {
  IKXFactory* factory = KXFactoryGet();
  if (!factory || !source.raster) return {};
  simcard::Layout l;
  if (!CardPackingOf(format.vidProps.fccType, &l.packing)) return {};
  l.width = format.vidProps.nWidth;
  l.height = std::abs(format.vidProps.nHeight);
  l.bt601 = source.raster->sd;
  format.vidProps.nRowBytes = l.RowBytes();
  if (l.packing == simcard::Packing::BGRA) format.vidProps.nHeight = -l.height;  // rows top-down
  const simcard::Raster& r = *source.raster;
  const int samples = simcard::AudioSamplesInFrame(n, r.rateNum, r.rateDen);
  std::vector<uint8_t> audio;
  if (audioChannels > 0) {
    format.audProps = K_AUD_PROPS{audioChannels, 48000, 16, 0};
    audio.resize(static_cast<size_t>(samples) * static_cast<size_t>(audioChannels) * 2);
    simcard::RampWrite(audio.data(), audioChannels, 16, simcard::AudioSamplesBefore(n, r.rateNum, r.rateDen), samples);
  } else {
    format.audProps = K_AUD_PROPS{-1, 0, 0, 0};
  }
  CComPtr<IKXFrame> frame;
  if (FAILED(factory->KXFrameCreateFromMem(&format, nullptr, audioChannels > 0 ? samples : 0,
                                           audio.empty() ? nullptr : audio.data(), &frame, nullptr)) ||
      !frame)
    return {};
  INT cb = 0;
  BYTE* bytes = nullptr;
  frame->KXVideoGetBytes(&cb, &bytes);
  if (!bytes || static_cast<size_t>(cb) < l.Bytes()) return {};
  simcard::PictureGenerator(l, source.id, 0).Write(bytes, n, depth);
  const simcard::Essence e = rig.SourceEssence(source, n);
  K_TIME t{};
  const double rate = r.Rate();
  t.rtStartTime = static_cast<LONGLONG>(static_cast<double>(n) * 1e7 / rate + 0.5);
  t.rtEndTime = static_cast<LONGLONG>(static_cast<double>(n + 1) * 1e7 / rate + 0.5);
  t.tcFrame = K_TIMECODE{e.tc.hours, e.tc.minutes, e.tc.seconds, e.tc.frames, static_cast<eKTimecodeFlags>(e.tc.flags),
                         e.tc.count};
  frame->KXTimeSet(&t);
  if (!source.captions.empty())
    if (CComQIPtr<IKXSideData> side = frame) side->KXDataSet(CComBSTR(u"C608"), 4, reinterpret_cast<LONGLONG>(e.cc));
  return frame;
}

// Puts a frame to a playout object as a player that must not skip one
// does: a frame the object's queue refused for want of room (E_OUTOFMEMORY,
// after the queue's one-second wait; a free-running rig paces the output by
// its slowest reader, which the sanitizers slow several times over) is
// offered again until it is taken or `stop` is set. Any other answer is
// returned at once.
inline HRESULT CardFramePutPaced(IKXReceiver* out, IKXFrame* frame, const std::atomic<bool>& stop) {
  HRESULT hr = E_OUTOFMEMORY;
  while (!stop.load() && (hr = out->ReceiverFramePut(frame, -1, nullptr)) == E_OUTOFMEMORY) {
  }
  return hr;
}

}  // namespace caldre::test
