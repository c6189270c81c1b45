// IKFileImpl_TC<T>: the timecode half of IKFile for the composer module's
// playing objects (the file object; the composer's own IKFile). It keeps the
// start timecode of what plays (as a frame count, with its drop-frame flag
// and field mode), stamps frames with their timecode and converts between
// seconds and timecodes; the five timecode slots of IKFile are built on the
// class's own FileInOutGet, FileInOutSet, FilePosSet, FilePosGet and
// FileFrameGet.
//
// T supplies, called directly:
//   double TimecodeRateGet();        its input video rate (25 is taken when not positive)
//   double TimecodePrerollGet();     the preroll of a timecode seek ("file::tc_preroll", 1 when absent)
// and, found by name (optional):
//   static constexpr bool kInOutTimecodesStored   false: FileInOutSetTC converts and stores nothing
//                                                 (the composer's form; true when absent)
//
// Lock: one critical section of its own guards the start timecode; it is
// never held while the class is called.
#pragma once

#include <cmath>

#include <atlbase.h>

#include <proptree/timecode.h>
#include <runtime/synchro.h>
#include <typelib/playlist.h>

template <class T>
class ATL_NO_VTABLE IKFileImpl_TC : public IKFile {
 public:
  // Start-timecode modes.
  enum : int { kTcNone = 0, kTcFromFile = 1, kTcByUser = 2 };

  // --- the timecode base ------------------------------------------------------

  // Sets the start timecode from its text: an empty text clears it (mode 0);
  // otherwise mode 2 (given by the user) or 1, the text read at the input
  // rate, the drop-frame flag from the text when `dropFrame` < 0, else
  // `dropFrame` > 0.
  void StartTimecodeSet(const OLECHAR* text, bool givenByUser, int dropFrame) {
    CritSecGuard g(m_tcLock.Section());
    if (!text || !*text) {
      m_tcMode = kTcNone;
      m_tcStart = 0;
      m_tcDrop = false;
      m_tcField = 0;
      return;
    }
    const double rate = Rate();
    const K_TIMECODE tc = TimecodeFromString(text, rate, dropFrame < 0 ? -1 : dropFrame);
    const int32_t frames = TimecodeToFrames(&tc, rate, -1);
    m_tcMode = givenByUser ? kTcByUser : kTcFromFile;
    m_tcStart = frames < 0 ? 0 : frames;
    m_tcDrop = dropFrame < 0 ? (static_cast<uint32_t>(tc.eTCFlags) & 0x1) != 0 : dropFrame > 0;
    const uint32_t fields = static_cast<uint32_t>(tc.eTCFlags) & 0x300;
    m_tcField = fields == 0x300 ? 2 : fields == 0x100 ? 1 : 0;
  }
  int StartTimecodeModeGet() {
    CritSecGuard g(m_tcLock.Section());
    return m_tcMode;
  }
  int64_t StartTimecodeFramesGet() {
    CritSecGuard g(m_tcLock.Section());
    return m_tcStart;
  }

  // The timecode of a delivered frame (its time record): a source timecode
  // (eKTCF_SrcTC) teaches the start in mode 0 and is kept in mode 1; mode 2
  // replaces it by the user's count (eKTCF_UserTC); without one, modes 1 and
  // 2 write the computed timecode.
  void FrameTimecodeStamp(K_TIME& time) {
    constexpr uint32_t kSource = static_cast<uint32_t>(eKTCF_SrcTC), kUser = static_cast<uint32_t>(eKTCF_UserTC);
    const double rate = Rate();
    if (!(rate > 0) || !std::isfinite(rate)) return;
    CritSecGuard g(m_tcLock.Section());
    const int64_t startFrames = static_cast<int64_t>((static_cast<double>(time.rtStartTime) / 1e7 + 0.01) * rate);
    const uint32_t flags = static_cast<uint32_t>(time.tcFrame.eTCFlags);
    if (flags & kSource) {
      if (m_tcMode == kTcNone) {
        const int32_t count = TimecodeToFrames(&time.tcFrame, rate, -1);
        if (count >= 0 && count >= startFrames) {
          m_tcStart = count - startFrames;
          m_tcDrop = (flags & 0x1) != 0;
          m_tcMode = kTcFromFile;
        }
        return;
      }
      if (m_tcMode == kTcFromFile) return;
      time.tcFrame = FramesToTimecode(m_tcStart + startFrames, rate, m_tcDrop);
      time.tcFrame.eTCFlags =
          static_cast<eKTimecodeFlags>((static_cast<uint32_t>(time.tcFrame.eTCFlags) & ~kSource) | kUser);
      return;
    }
    if (m_tcMode == kTcNone) return;
    time.tcFrame = FramesToTimecode(m_tcStart + startFrames, rate, m_tcDrop);
    if (m_tcMode == kTcByUser)
      time.tcFrame.eTCFlags = static_cast<eKTimecodeFlags>(static_cast<uint32_t>(time.tcFrame.eTCFlags) | kUser);
  }

  // Seconds of a timecode (the start count taken off, not below 0, plus
  // 0.003 at a fractional rate); `fallback` for an absent or invalid one.
  double TimecodeToPosition(const K_TIMECODE* tc, double fallback) {
    if (!tc || static_cast<int32_t>(tc->eTCFlags) < 0) return fallback;
    const double rate = Rate();
    const int32_t frames = TimecodeToFrames(tc, rate, -1);
    if (frames < 0) return fallback;
    int64_t n;
    {
      CritSecGuard g(m_tcLock.Section());
      n = frames - m_tcStart;
    }
    if (n < 0) n = 0;
    double seconds = static_cast<double>(n) / rate;
    if (std::fabs(rate - std::trunc(rate)) > 0.001) seconds += 0.003;
    return seconds;
  }

  // The timecode of a position in seconds.
  K_TIMECODE SecondsToTimecode(double seconds) {
    const double rate = Rate();
    int64_t start;
    bool drop;
    int field;
    {
      CritSecGuard g(m_tcLock.Section());
      start = m_tcStart;
      drop = m_tcDrop;
      field = m_tcField;
    }
    const double frames = std::trunc((seconds + 0.01) * rate);
    K_TIMECODE tc = FramesToTimecode(static_cast<int64_t>(frames) + start, rate, drop);
    if (field == 1) tc.eTCFlags = static_cast<eKTimecodeFlags>(static_cast<uint32_t>(tc.eTCFlags) | 0x1000);
    else if (field >= 2) tc.eTCFlags = static_cast<eKTimecodeFlags>(static_cast<uint32_t>(tc.eTCFlags) | 0x2000);
    return tc;
  }

  // Whether the in and out points were last given as timecodes.
  bool InOutTimecodeFlagGet() const { return m_tcInOut.load(std::memory_order_acquire); }
  void InOutTimecodeFlagClear() { m_tcInOut.store(false, std::memory_order_release); }

  // --- IKFile: the timecode slots ---------------------------------------------

  STDMETHOD(FileInOutSetTC)(const K_TIMECODE* _pIn, const K_TIMECODE* _pOut) override {
    if constexpr (requires { T::kInOutTimecodesStored; }) {
      if (!T::kInOutTimecodesStored) return S_OK;
    }
    double in = 0, out = 0;
    Owner()->FileInOutGet(&in, &out, nullptr);
    in = TimecodeToPosition(_pIn, in);
    out = TimecodeToPosition(_pOut, out);
    const HRESULT hr = Owner()->FileInOutSet(in, out);
    if (Present(_pIn) || Present(_pOut)) m_tcInOut.store(true, std::memory_order_release);
    return hr;
  }
  STDMETHOD(FileInOutGetTC)(K_TIMECODE* _pIn, K_TIMECODE* _pOut, INT* _pbOutGiven) override {
    double in = 0, out = 0, duration = 0;
    const HRESULT hr = Owner()->FileInOutGet(&in, &out, &duration);
    if (FAILED(hr)) return hr;
    if (_pbOutGiven) *_pbOutGiven = out > in ? 1 : 0;
    if (in >= out) out = duration;
    if (_pIn) *_pIn = SecondsToTimecode(in);
    if (_pOut) *_pOut = SecondsToTimecode(out);
    return hr;
  }
  STDMETHOD(FilePosSetTC)(const K_TIMECODE* _pPos) override {
    if (!Present(_pPos)) return E_INVALIDARG;
    return Owner()->FilePosSet(TimecodeToPosition(_pPos, 0.0), Owner()->TimecodePrerollGet());
  }
  STDMETHOD(FilePosGetTC)(K_TIMECODE* _pPos) override {
    if (!_pPos) return E_POINTER;
    double position = 0;
    const HRESULT hr = Owner()->FilePosGet(&position);
    if (FAILED(hr)) return hr;
    *_pPos = SecondsToTimecode(position);
    return hr;
  }
  STDMETHOD(FileFrameGetByTC)(const K_TIMECODE* _pPos, IKFrame** _ppFrame) override {
    if (!Present(_pPos)) return E_INVALIDARG;
    return Owner()->FileFrameGet(TimecodeToPosition(_pPos, 0.0), Owner()->TimecodePrerollGet(), _ppFrame);
  }

 private:
  T* Owner() { return static_cast<T*>(this); }
  double Rate() {
    const double rate = Owner()->TimecodeRateGet();
    return rate > 0 && std::isfinite(rate) ? rate : 25.0;
  }
  static bool Present(const K_TIMECODE* tc) { return tc && static_cast<int32_t>(tc->eTCFlags) >= 0; }

  CAutoCritSec m_tcLock;
  int m_tcMode = kTcNone;
  int64_t m_tcStart = 0;  // frames
  bool m_tcDrop = false;
  int m_tcField = 0;  // 0 none, 1 first field, 2 second
  std::atomic<bool> m_tcInOut{false};
};
