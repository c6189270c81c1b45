// KAudioInserter: live sound from a system audio endpoint put into chosen
// channels of passing frames, paced against them. The capture thread
// (OnAudioData) converts each packet into a KAudioBuffer2 in the format of
// the frames served; AudioInsert copies one frame's worth, oldest first,
// waiting a bounded time when not enough has arrived. "external_audio.delay"
// keeps that much more queued, so the inserted audio lags the capture by it.
//
// Locks: the capture lock (the base's) is held by start, open, close and
// for the whole of AudioInsert, waits included; the buffer lock (the
// buffer's own) by OnAudioData for one packet and by AudioInsert for each
// check and copy, never across a wait. Order: capture lock, then buffer
// lock. OnAudioData takes only the buffer lock, so the capture thread never
// waits for an insertion.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/audiobuffer.h"
#include "audio/wasapi.h"
#include "runtime/autoobj.h"
#include "runtime/clock.h"
#include "runtime/holders.h"

// The longest "external_audio.delay" honoured (ms); larger values count as
// this, negative ones as 0.
inline constexpr int32_t kExternalAudioDelayMaxMs = 10000;

// (The counted base comes first, so that the last Release deletes the object
// at its own address.)
class KAudioInserter : public AutoObjBase<KAudioInserter, IUnknown>, public KCaptureWASAPI<KAudioInserter> {
 public:
  // A new inserter with one reference for the caller; E_POINTER without
  // `out`.
  static HRESULT CreateInstance(KAudioInserter** out);
  ~KAudioInserter() override;

  // Opens the device (InserterOpen) and, when that worked, stores the node,
  // sets OnAudioData as the packet callback and starts the capture thread
  // unless it runs. The open's failure, else S_OK.
  HRESULT InserterStart(const OLECHAR* name, const K_AUD_PROPS* requested, XMLParse::CoXMLNode* node);
  // Without a name the open device's (none: E_INVALIDARG); an empty device
  // list is filled (capture and loopback entries); a new name, or no open
  // stream, closes and opens, else only the node is replaced.
  HRESULT InserterOpen(const OLECHAR* name, const K_AUD_PROPS* requested, XMLParse::CoXMLNode* node);
  // Stops and joins the capture thread, releases the stream, drops the
  // queued audio (the format stays), restarts the frame sample counts and
  // forgets the last delay. Safe when nothing runs.
  void InserterClose(bool forgetName) { CaptureClose(forgetName); }
  void Stop() { InserterClose(false); }

  // The packet callback (capture thread): appends the packet converted to
  // the buffer's format (dropped while no insertion has set one, or when
  // the buffer refuses it), then trims to the delay. Returns 1.
  int OnAudioData(const K_AUD_PROPS* format, const BYTE* data, UINT32 bytes);

  // Fills one frame: the captured channels go to the listed channels
  // (`insert`: added after the frame's own, or at the listed positions,
  // the frame's own moving up; otherwise written over the listed ones).
  // wait < 0: wait for audio up to 300 ms; > 0: up to `wait` (100-ns units);
  // 0: not at all. Results: S_OK (also when the frame passes without audio
  // because the buffer was just set up or holds less than the delay);
  // E_POINTER; E_NOINTERFACE for an object that is no frame; E_INVALIDARG
  // for a frame without audio, time span and rate;
  // HRESULT_FROM_WIN32(ERROR_EMPTY) when the capture delivers nothing or is
  // closed; HRESULT_FROM_WIN32(ERROR_TIMEOUT) when not enough came in time.
  HRESULT AudioInsert(IUnknown* frame, bool insert, const OLECHAR* channels, LONGLONG wait);

  // The queued audio (its lock is the buffer lock), for diagnostics.
  KAudioBuffer2& BufferGet() { return buffer_; }
  // CPU time spent in OnAudioData.
  const TscCounter& PerfGet() const { return perf_; }

 protected:
  void CaptureClosed() override;

 private:
  KAudioInserter();
  static int OnAudioDataThunk(void* user, const K_AUD_PROPS* format, const BYTE* data, UINT32 bytes);
  // "external_audio.delay" of the stored node in 100-ns units (0 .. 10 s).
  int64_t DelayGet() const;

  KAudioBuffer2 buffer_;
  int64_t waitSamples_ = 0;
  CHandleHolder dataEvent_;
  KAudioCalc calc_;
  CHandleHolder waitTimer_;
  KClock clock_;
  int64_t lastDelay_ = 0;
  TscCounter perf_;
  // Work lists of AudioInsert (under the capture lock), kept to spare
  // allocations.
  std::vector<int> list_;
  std::vector<int> targets_;
  std::vector<int> remap_;
};

// The names the callers use.
inline HRESULT AudioInserterStart(KAudioInserter* inserter, const OLECHAR* name, const K_AUD_PROPS* format,
                                  XMLParse::CoXMLNode* node) {
  return inserter ? inserter->InserterStart(name, format, node) : E_POINTER;
}
inline HRESULT AudioTrackFrameAudioPut(KAudioInserter* inserter, IUnknown* frame, bool insert,
                                       const OLECHAR* channels, LONGLONG wait) {
  return inserter ? inserter->AudioInsert(frame, insert, channels, wait) : E_POINTER;
}
