// The sink's A/V packer.
#include "transport/avpacker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>

#include <audio/audioformat.h>
#include <proptree/services.h>
#include <runtime/frameaccess.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <runtime/valuetext.h>
#include <typelib/internal.h>
#include <typelib/types.h>

using XMLParse::XMLNodePtr;

namespace {

std::atomic<bool> g_startFail{false};

int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         100;
}

int FrameBytes(const K_AUD_PROPS& f) { return static_cast<int>(AudioSamplesToBytes(&f, 1)); }

// The system time in 100-ns units since 1601, as the sync point holds it.
int64_t SystemTimeNow() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

constexpr const OLECHAR* kSyncPoint = u"packer.sync_point";

}  // namespace

void KXPacker2::StartFailSet(bool fail) { g_startFail.store(fail); }

KXPacker2::KXPacker2() : m_node(u"fake", nullptr, nullptr) { m_clockBase = SteadyNow(); }

KXPacker2::~KXPacker2() { Reset(); }

int64_t KXPacker2::ClockNow() const { return SteadyNow() - m_clockBase; }
void KXPacker2::ClockReset(int64_t value) { m_clockBase = SteadyNow() - value; }

void KXPacker2::Init(PackerOutputCallback callback, void* user, const XMLNodePtr& node) {
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    if (callback) m_callback = callback;
    if (user) m_user = user;
    // The streaming threads read the node without this lock (statistics,
    // commands), so it is bound once: a later Init with the same tree (every
    // run of the sink) leaves the pointer alone.
    if (node && node.Get() != m_node.Get()) m_node = node;
  }
  bool found = false;
  XMLParse::NodeAttributeDoubleGet(m_node.Get(), u"packer.buffer_min", 0, &found);
  if (!found) XMLParse::NodeAttributeDoubleSet(m_node.Get(), u"packer.buffer_min", 10.0);
  XMLParse::NodeAttributeDoubleGet(m_node.Get(), u"packer.buffer_max", 0, &found);
  if (!found) XMLParse::NodeAttributeDoubleSet(m_node.Get(), u"packer.buffer_max", 100.0);
  int64_t minimum = std::llround(XMLParse::NodeAttributeDoubleGet(m_node.Get(), u"packer.buffer_min", 10) * 10000);
  if (minimum <= 200000) minimum = 200000;
  const int64_t maximum =
      std::llround(XMLParse::NodeAttributeDoubleGet(m_node.Get(), u"packer.buffer_max", 100) * 10000) + 300000;
  BufferLimitsSet(minimum, maximum);
}

void KXPacker2::Reset() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_run = false;
    m_wakeFlag = true;
    thread = std::move(m_thread);
  }
  m_wake.notify_all();
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  {
    std::lock_guard<std::mutex> audio(m_audioLock);
    m_audio.clear();
    m_hasBuffer = false;
    m_samplePos = 0;
    m_carry = 0;
  }
  std::lock_guard<std::mutex> lock(m_queueLock);
  m_queue.clear();
  m_repeat.Release();
  m_lastSlot = -1;
  m_period = 0;
  m_format = {};
  m_wakeFlag = false;
  m_roomSet = true;
  m_room.notify_all();
  m_inputStats.AverageWindowClear();
  m_outputStats.AverageWindowClear();
  m_delayStats.AverageWindowClear();
  // The packer's statistics go ("stat::packer.*").
  XMLParse::NodeAttributesRemoveByPrefix(m_node.Get(), u"stat", u"packer.");
}

bool KXPacker2::HasPeriod() {
  std::lock_guard<std::mutex> lock(m_queueLock);
  return m_period > 0;
}

int64_t KXPacker2::PropMs(const OLECHAR* name, double fallback) {
  return std::llround(XMLParse::NodeAttributeDoubleGet(m_node.Get(), name, fallback) * 10000);
}

void KXPacker2::BufferFrames(double period, int* minimum, int* maximum) {
  const double minT = XMLParse::NodeAttributeDoubleGet(m_node.Get(), u"packer.buffer_min", 0) * 10000;
  const double maxT = XMLParse::NodeAttributeDoubleGet(m_node.Get(), u"packer.buffer_max", 0) * 10000;
  int lo = period > 0 ? static_cast<int>(std::lround(minT / period)) : 0;
  int hi = period > 0 ? static_cast<int>(std::lround(maxT / period)) : 0;
  if (hi < lo + 1) hi = lo + 1;
  *minimum = lo;
  *maximum = hi;
}

bool KXPacker2::Command(const OLECHAR* name) {
  bool found = false;
  XMLParse::NodeAttributeStringGet(m_node.Get(), name, nullptr, &found);
  if (found) XMLParse::NodeAttributeRemove(m_node.Get(), name);
  return found;
}

void KXPacker2::StatAdd(const OLECHAR* name, int64_t n) {
  std::u16string path = u"stat::";
  path += name;
  const int64_t sum = XMLParse::NodeAttributeInt64Get(m_node.Get(), path.c_str(), 0) + n;
  XMLParse::NodeAttributeInt64Set(m_node.Get(), path.c_str(), &sum);
}

void KXPacker2::StatSet(const OLECHAR* name, int64_t n) {
  std::u16string path = u"stat::";
  path += name;
  XMLParse::NodeAttributeInt64Set(m_node.Get(), path.c_str(), &n);
}

void KXPacker2::StatText(const OLECHAR* name, const OLECHAR* text) {
  std::u16string path = u"stat::";
  path += name;
  XMLParse::NodeAttributeStringSet(m_node.Get(), path.c_str(), text);
}

void KXPacker2::StatDouble(const OLECHAR* name, double value) {
  std::u16string path = u"stat::";
  path += name;
  XMLParse::NodeAttributeDoubleSet(m_node.Get(), path.c_str(), value);
}

int64_t KXPacker2::BufferedTime() {
  std::lock_guard<std::mutex> audio(m_audioLock);
  const int fb = FrameBytes(m_audioFormat);
  if (!m_hasBuffer || fb <= 0) return 0;
  const int64_t buffered = AudioSamplesToTime(&m_audioFormat, static_cast<int64_t>(m_audio.size() / fb));
  return buffered >= m_audioMin ? buffered : 0;  // nothing counts until the minimum is reached
}

bool KXPacker2::HasEnoughAudio(int64_t duration) {
  PackerOutputCallback callback;
  void* user;
  double period;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    callback = m_callback;
    user = m_user;
    period = m_period;
  }
  if (duration == kUnset) duration = static_cast<int64_t>(period) + 1;
  bool hasBuffer;
  {
    std::lock_guard<std::mutex> audio(m_audioLock);
    hasBuffer = m_hasBuffer;
  }
  if (hasBuffer) return BufferedTime() >= duration;
  if (!callback) return true;
  return callback(user, nullptr, duration, u"audio") == S_OK;
}

HRESULT KXPacker2::PutVideo(IUnknown* object, double rate, int64_t time) {
  CComQIPtr<IKXFrame> frame(object);
  if (!frame) return E_POINTER;
  K_AV_PROPS props{};
  INT samples = 0;
  frame->KXAVPropsGet(&props, &samples);
  if (!VidPropsCheck(&props.vidProps, true)) return static_cast<HRESULT>(0x80040248L);
  K_TIME ft{};
  frame->KXTimeGet(&ft);
  double framePeriod = static_cast<double>(ft.rtEndTime - ft.rtStartTime);
  if (framePeriod <= 1) framePeriod = props.vidProps.dblRate > 0 ? 1e7 / props.vidProps.dblRate : 400000;
  const double frameRate = 1e7 / framePeriod;
  double x = rate;
  {
    std::unique_lock<std::mutex> lock(m_queueLock);
    if (x <= 0) x = (std::lround(x) == 0 && frameRate > 10) ? frameRate : (m_period > 0 ? 1e7 / m_period : 0);
    if (x <= 0) return E_INVALIDARG;
    const bool restart = m_period > 0 && std::fabs(1e7 / m_period - x) >= 0.01;
    lock.unlock();
    if (restart) Reset();
  }
  {
    const int64_t latest = SteadyNow();
    XMLParse::NodeAttributeInt64Set(m_node.Get(), u"stat::latest_video", &latest);
  }
  const int64_t queued = time != kUnset ? time : ClockNow();
  int nmin = 0, nmax = 0;
  BufferFrames(framePeriod, &nmin, &nmax);
  StatSet(u"packer.video_min", nmin);
  StatSet(u"packer.video_max", nmax);
  m_inputStats.LapAdd();
  OLECHAR text[160];
  StatText(u"packer.video_input", m_inputStats.StatsText(text, true));
  StatDouble(u"packer.input_fps", m_inputStats.AverageRate(true));
  // Room: a wait of what the maximum leaves beyond whole frames (none at 0,
  // without limit when negative); its outcome is not looked at.
  const double maxT = XMLParse::NodeAttributeDoubleGet(m_node.Get(), u"packer.buffer_max", 0) * 10000;
  const int64_t w = static_cast<int64_t>(maxT - nmax * framePeriod + 10000);
  std::unique_lock<std::mutex> lock(m_queueLock);
  if (w > 0) m_room.wait_for(lock, std::chrono::nanoseconds(w * 100), [&] { return m_roomSet; });
  else if (w < 0) m_room.wait(lock, [&] { return m_roomSet; });
  if (static_cast<int>(m_queue.size()) >= nmax) {
    int dropped = 0;
    while (static_cast<int>(m_queue.size()) > nmin) {
      m_queue.pop_front();
      ++dropped;
    }
    StatAdd(u"packer.skip_in", dropped);
    ft.eFFlags = static_cast<eKFrameFlags>(ft.eFFlags | eKFF_SkippedFrame);
    frame->KXTimeSet(&ft);
  }
  StatSet(u"packer.vid_frames", static_cast<int64_t>(m_queue.size()));
  m_queue.push_back({frame, queued});
  if (static_cast<int>(m_queue.size()) > nmin) {
    if (m_period <= 0 && !m_thread.joinable()) {
      m_offset = ft.rtStartTime;
      K_VID_PROPS format = props.vidProps;
      format.dblRate = x;
      format.eVideoFormat = eKVF_Custom;
      if (!FormatSet(format)) {
        // The format stays unset, so the next put tries again.
        ++m_startFailures;
        m_period = 0;
        m_format = {};
      }
    }
    m_wakeFlag = true;
    m_wake.notify_all();
  }
  if (static_cast<int>(m_queue.size()) > nmax) {
    lock.unlock();  // the audio question takes the callback outside the queue lock
    const bool enough = HasEnoughAudio(kUnset);
    lock.lock();
    if (enough && static_cast<int>(m_queue.size()) > nmax) m_roomSet = false;
  }
  return S_OK;
}

// Under the queue lock.
bool KXPacker2::FormatSet(const K_VID_PROPS& video) {
  const double period = video.dblRate > 0 ? 1e7 / video.dblRate : 333666.6667;
  if (period != m_period) {
    if (m_period != 0) m_queue.clear();
    m_lastSlot = -1;
    m_period = period;
    ClockReset(0);
  }
  m_format = video;
  if (!m_thread.joinable()) {
    if (g_startFail.load()) return false;
    m_run = true;
    try {
      m_thread = std::thread([this] { OutputThread(); });
    } catch (...) {
      m_run = false;
      return false;
    }
  }
  return true;
}

// Under the queue lock, before the first slot of a run: with "packer.sync"
// the slot grid starts on a whole number of periods after the sync point
// (the first packer of the process to need one stores its own time).
void KXPacker2::SyncAlign(std::unique_lock<std::mutex>& lock, double period) {
  if (XMLParse::NodeAttributeIntGet(m_node.Get(), u"packer.sync", 0) == 0) return;
  int64_t sync = StoreValueGet(nullptr, kSyncPoint, nullptr, 0);
  const int64_t now = SystemTimeNow();
  if (sync <= 0) {
    sync = now;
    StoreValueSet(nullptr, kSyncPoint, sync, 0);
  }
  const double q = static_cast<double>(now - sync) / period;
  const double f = q - std::trunc(q);
  if (f > 0.02) {
    const int64_t sleep = std::llround((1 - f) * period);
    if (sleep > 5000) m_wake.wait_for(lock, std::chrono::nanoseconds(sleep * 100), [&] { return !m_run; });
  }
  StatDouble(u"packer.sync_offset", q);
}

void KXPacker2::OutputThread() {
  int64_t first = -1;
  const int priority = XMLParse::NodeAttributeIntGet(m_node.Get(), u"packer.thread_priority", 0);
  if (priority) SetThreadPriority(GetCurrentThread(), priority);
  int64_t lastQueued = 0;
  std::unique_lock<std::mutex> lock(m_queueLock);
  for (;;) {
    m_wake.wait(lock, [&] { return m_wakeFlag || !m_run; });
    m_wakeFlag = false;
    if (!m_run) break;
    const double period = m_period;
    if (period <= 0) continue;
    const int64_t now = ClockNow();
    const double s = now / period;
    int64_t slot = std::max<int64_t>(static_cast<int64_t>(std::trunc(s)) + 1, m_lastSlot + 1);
    if (m_lastSlot < 0 && s < 0.5) {
      SyncAlign(lock, period);
      if (!m_run) break;
      const double bufferMax = XMLParse::NodeAttributeDoubleGet(m_node.Get(), u"packer.buffer_max", 100);
      double g = 1 - (bufferMax - std::trunc(bufferMax));
      if (g <= 0.1) g = 0.1;
      slot = 0;
      ClockReset(-static_cast<int64_t>(period * g));
    }
    const int64_t target = std::llround(slot * period);
    if (target - now > 5000) {
      // Asleep until the slot; a reset ends the sleep.
      m_wake.wait_for(lock, std::chrono::nanoseconds((target - now) * 100), [&] { return !m_run; });
      if (!m_run) break;
    }
    CComPtr<IKXFrame> slotFrame;
    bool dupDone = false;
    int nmin = 0, nmax = 0;
    BufferFrames(period, &nmin, &nmax);
    if (m_queue.empty()) {
      StatAdd(u"packer.dup_out", 1);
    } else {
      // Low-delay start: held in 64 bits, any limit counts.
      const double till = XMLParse::NodeAttributeDoubleGet(m_node.Get(), u"packer.ld_flush_till", 0);
      if (till > 0 && ClockNow() < static_cast<int64_t>(std::llround(till * 10000))) {
        while (static_cast<int>(m_queue.size()) > nmin) {
          StatAdd(u"packer.ld_skip", 1);
          m_queue.pop_front();
        }
      }
      if (XMLParse::NodeAttributeIntGet(m_node.Get(), u"packer.sync", 0) != 2) {
        if (Command(u"packer.sync_skip_frame") && m_queue.size() > 1) {
          if (SkipFrames(1, std::llround(period)) > 0) {
            m_queue.pop_front();
            StatAdd(u"packer.sync_skip", 1);
          }
        } else if (Command(u"packer.sync_dup_frame") && !m_queue.empty()) {
          CComPtr<IKXFrame> clone;
          if (IKXFactory* factory = KXFactoryGet();
              factory && SUCCEEDED(factory->KXFrameClone(m_queue.front().frame, &clone, eKFC_Reference, eKXCC_Default)) &&
              clone) {
            K_TIME t{};
            clone->KXTimeGet(&t);
            t.eFFlags = static_cast<eKFrameFlags>(t.eFFlags | eKFF_AddedFrame);
            clone->KXTimeSet(&t);
            m_queue.push_front({clone, m_queue.front().queued});
            StatAdd(u"packer.sync_dup", 1);
            dupDone = true;
          }
        }
      }
      if (!m_queue.empty()) {
        slotFrame = m_queue.front().frame;
        lastQueued = m_queue.front().queued;
        m_queue.pop_front();
        m_wakeFlag = true;
        m_roomSet = true;
        m_room.notify_all();
        if (XMLParse::NodeAttributeBoolGet(m_node.Get(), u"packer.dup_frames", true)) m_repeat = slotFrame;
      }
      if (Command(u"packer.flush_frames")) {
        StatAdd(u"packer.flush_frames", static_cast<int64_t>(m_queue.size()));
        m_queue.clear();
        std::lock_guard<std::mutex> audio(m_audioLock);
        m_audio.clear();
        m_samplePos = 0;
      }
    }
    if (m_repeat && Command(u"packer.dup_frames.reset")) m_repeat.Release();
    bool repeated = false;
    if (!slotFrame && m_repeat) {
      IKXFactory* factory = KXFactoryGet();
      if (factory) factory->KXFrameClone(m_repeat, &slotFrame, static_cast<eKFrameClone>(770), eKXCC_Default);
      m_wakeFlag = true;
      repeated = slotFrame != nullptr;
    }
    if (slotFrame) {
      K_TIME t{};
      slotFrame->KXTimeGet(&t);
      int flags = t.eFFlags;
      if (m_lastSlot < 0) flags = (flags & ~0x31) | eKFF_Break;
      else flags &= ~eKFF_Break;
      t.rtStartTime = std::llround(slot * period) + m_offset;
      t.rtEndTime = std::llround((slot + 1) * period) + m_offset;
      if (repeated) {
        flags |= eKFF_AddedFrame;
      } else if (slot != m_lastSlot + 1 && m_lastSlot >= 0) {
        flags |= eKFF_SkippedFrame;
        StatAdd(u"packer.missed_slots", slot - m_lastSlot + 1);  // kept as the design counts it
      }
      t.eFFlags = static_cast<eKFrameFlags>(flags);
      slotFrame->KXTimeSet(&t);
      m_lastSlot = slot;
      K_AV_PROPS props{};
      INT samples = 0;
      slotFrame->KXAVPropsGet(&props, &samples);
      props.vidProps.dblRate = m_format.dblRate;
      props.vidProps.eInterlace = m_format.eInterlace;
      props.bLocked = 1;
      slotFrame->KXAVPropsSet(&props, nullptr);
      FillFrame(first < 0, slotFrame, !dupDone);
      if (first < 0) first = m_lastSlot;
      slotFrame->KXAVPropsGet(&props, &samples);
      OLECHAR text[160];
      StatText(u"packer.video", VideoFormatDisplayName(&props.vidProps, text, 160));
      StatText(u"packer.audio", AudioFormatDisplayName(&props.audProps, text, 160));
      if (m_lastSlot % 25 == first % 25) StatSet(u"packer.thread_priority", GetThreadPriority(GetCurrentThread()));
      StoreValueSet(slotFrame, u"kxpacker.deq", static_cast<int64_t>(m_queue.size()), 0);
      const int64_t sync = StoreValueGet(nullptr, kSyncPoint, nullptr, 0);
      if (sync > 0)
        StoreValueSet(slotFrame, u"kxpacker.sync_idx",
                      std::llround(1000.0 * static_cast<double>(SystemTimeNow() - sync) / period), 0);
    }
    if (!repeated) {
      m_delayStats.AverageWindowPush(static_cast<double>(ClockNow() - lastQueued) / 10000.0);
      OLECHAR text[160];
      StatText(u"packer.vid_delay", KAverageTime::StatsTextOf(m_delayStats, text, false));
      StatDouble(u"packer.vid_delay_avg", m_delayStats.AverageGet());
    }
    m_outputStats.LapAdd();
    {
      OLECHAR text[160];
      StatText(u"packer.output", m_outputStats.StatsText(text, true));
    }
    PackerOutputCallback callback = m_callback;
    void* user = m_user;
    lock.unlock();
    if (callback) callback(user, slotFrame, slot, nullptr);
    slotFrame.Release();
    lock.lock();
  }
}

// ---- audio ----------------------------------------------------------------------

void KXPacker2::BufferLimitsSet(int64_t minimum, int64_t maximum) {
  int64_t top;
  {
    std::lock_guard<std::mutex> audio(m_audioLock);
    m_audioMin = std::max<int64_t>(minimum, 0);
    m_audioMax = minimum < maximum ? maximum : 0;
    top = m_audioMax;
  }
  XMLParse::NodeAttributeDoubleSet(m_node.Get(), u"stat::packer.audio_min", minimum / 10000.0);
  XMLParse::NodeAttributeDoubleSet(m_node.Get(), u"stat::packer.audio_max", top / 10000.0);
}

int KXPacker2::SkipFrames(int count, int64_t period) {
  std::lock_guard<std::mutex> audio(m_audioLock);
  const int fb = FrameBytes(m_audioFormat);
  if (!m_hasBuffer || fb <= 0 || period <= 0) return count;
  const int64_t buffered = AudioSamplesToTime(&m_audioFormat, static_cast<int64_t>(m_audio.size() / fb));
  const int k = static_cast<int>(std::min<int64_t>(count, buffered / period));
  const int64_t samples = (k * period) * m_audioFormat.nSamplesPerSec / 10000000;
  m_audio.erase(m_audio.begin(), m_audio.begin() + std::min<int64_t>(samples * fb, m_audio.size()));
  return k;
}

HRESULT KXPacker2::PutAudioInterleaved(int64_t, const K_AUD_PROPS& format, const BYTE* data, int32_t bytes,
                                       int64_t) {
  if (!data || bytes < 0 || !AudPropsCheck(&format, true)) return E_INVALIDARG;
  const int fb = FrameBytes(format);
  if (fb <= 0) return E_INVALIDARG;
  const int64_t samples = bytes / fb;
  const bool hasPeriod = HasPeriod();  // the queue lock comes before the audio lock
  std::unique_lock<std::mutex> audio(m_audioLock);
  if (!m_hasBuffer || std::memcmp(&m_audioFormat, &format, sizeof(K_AUD_PROPS) - sizeof(INT32)) != 0) {
    // A new buffer, or one of a new format (what it held in the old format is dropped).
    m_audio.clear();
    m_hasBuffer = true;
    m_audioFormat = format;
    m_audioFormat.nTrackSplitBits = 0;
  }
  const int rate = m_audioFormat.nSamplesPerSec;
  const int64_t held = static_cast<int64_t>(m_audio.size() / fb);
  if (m_audioMax >= 1 && AudioSamplesToTime(&m_audioFormat, held) >= m_audioMax) {
    const int64_t excess = AudioSamplesToTime(&m_audioFormat, held) - m_audioMin;
    const int64_t drop = std::min<int64_t>(held, excess * rate / 10000000);
    m_audio.erase(m_audio.begin(), m_audio.begin() + drop * fb);
    StatAdd(u"packer.audio_overflow", 1);
  }
  m_audio.insert(m_audio.end(), data, data + samples * fb);
  if (!hasPeriod) AudioOnlyDeliverLocked(audio);
  return S_OK;
}

// Audio before the video has set a period leaves at once, as audio-only frames.
void KXPacker2::AudioOnlyDeliverLocked(std::unique_lock<std::mutex>& audio) {
  const int fb = FrameBytes(m_audioFormat);
  const int64_t count = fb > 0 ? static_cast<int64_t>(m_audio.size() / fb) : 0;
  if (count <= 0) return;
  K_AV_PROPS props{};
  props.vidProps.eVideoFormat = eKVF_Disabled;
  props.audProps = m_audioFormat;
  IKXFactory* factory = KXFactoryGet();
  CComPtr<IKXFrame> frame;
  if (!factory || FAILED(factory->KXFrameCreateFromMem(&props, nullptr, static_cast<INT>(count), m_audio.data(),
                                                       &frame, CComBSTR(u""))) ||
      !frame)
    return;
  m_audio.clear();
  K_TIME t{};
  t.rtStartTime = AudioSamplesToTime(&m_audioFormat, m_samplePos);
  t.rtEndTime = AudioSamplesToTime(&m_audioFormat, m_samplePos + count);
  t.tcFrame.eTCFlags = eKTCF_Invalid;
  t.eFFlags = m_samplePos == 0 ? eKFF_Break : static_cast<eKFrameFlags>(0);
  frame->KXTimeSet(&t);
  const int64_t position = m_samplePos;
  m_samplePos += count;
  PackerOutputCallback callback;
  void* user;
  audio.unlock();
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    callback = m_callback;
    user = m_user;
  }
  if (callback) callback(user, frame, position, nullptr);
  audio.lock();
}

// The output thread, under the queue lock: the frame gets exactly its slot's
// samples (the carry makes successive counts add up), or silence when the
// buffer holds less.
bool KXPacker2::FillFrame(bool first, IKXFrame* frame, bool consume) {
  std::lock_guard<std::mutex> audio(m_audioLock);
  if (!m_hasBuffer) return false;
  const K_AUD_PROPS format = m_audioFormat;
  const int fb = FrameBytes(format);
  const int rate = format.nSamplesPerSec;
  if (fb <= 0 || rate <= 0) return false;
  K_TIME t{};
  frame->KXTimeGet(&t);
  if (first) m_carry = 0;
  const int64_t x = static_cast<int64_t>((t.rtEndTime - t.rtStartTime) + m_carry);
  const int64_t count = (x / 10000000) * rate + ((x % 10000000) * rate) / 10000000;
  m_carry = static_cast<double>(x) - static_cast<double>(count) * 1e7 / rate;
  int64_t held = static_cast<int64_t>(m_audio.size() / fb);
  if (first) {
    // Before the first frame the buffer keeps the minimum plus one frame.
    const int64_t extra = held - count - m_audioMin * rate / 10000000;
    if (extra > 0) {
      m_audio.erase(m_audio.begin(), m_audio.begin() + extra * fb);
      held -= extra;
    }
  }
  std::vector<BYTE> block(static_cast<size_t>(count * fb), 0);
  const bool enough = held >= count;
  if (enough) {
    std::memcpy(block.data(), m_audio.data(), block.size());
    if (consume) m_audio.erase(m_audio.begin(), m_audio.begin() + block.size());
  } else {
    StatAdd(u"packer.audio_not_enough", 1);
  }
  K_AV_PROPS props{};
  INT samples = 0;
  frame->KXAVPropsGet(&props, &samples);
  props.audProps = format;
  frame->KXAVPropsSet(&props, CComBSTR(u"override"));
  CComQIPtr<IKFrame_I> internal(frame);
  if (internal) internal->FrameAudioReplace(static_cast<INT>(block.size()), block.data());
  return enough;
}
