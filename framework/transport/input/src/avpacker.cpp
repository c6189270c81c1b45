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
  // A file's decoder runs ahead of the slots: what it gave before the first
  // slot is the file's audio and stays. Live input is trimmed to the minimum
  // there, which sets its latency.
  FirstFrameAlignSet(XMLParse::NodeAttributeBoolGet(m_node.Get(), u"live_input", true));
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
  KAudioFill<KXPacker2>::Reset();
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

bool KXPacker2::HasEnoughAudio(int64_t duration) {
  double period;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    period = m_period;
  }
  if (duration == kUnset) duration = static_cast<int64_t>(period) + 1;
  if (HasBuffer()) return BufferedTime() >= duration;
  const PackerOutputCallback callback = m_callback.load();
  if (!callback) return true;
  return callback(m_user.load(), nullptr, duration, u"audio") == S_OK;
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
        Clear();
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
      // The audio part waits up to 1 ms for the slot's samples: not under
      // the queue lock, which the producers take first.
      lock.unlock();
      FillFrame(first < 0, slotFrame, !dupDone);
      lock.lock();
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
      // The audio's place against the picture: its first buffered sample
      // beside the queued time of the last picture taken.
      if (const int64_t audioStart = StartTimeGet(); audioStart != kTimeUnset)
        StatDouble(u"packer.av_sync", static_cast<double>(audioStart - lastQueued) / 10000.0);
    }
    m_outputStats.LapAdd();
    {
      OLECHAR text[160];
      StatText(u"packer.output", m_outputStats.StatsText(text, true));
    }
    PackerOutputCallback callback = m_callback.load();
    void* user = m_user.load();
    lock.unlock();
    if (callback) callback(user, slotFrame, slot, nullptr);
    slotFrame.Release();
    lock.lock();
  }
}

// ---- audio ----------------------------------------------------------------------

void KXPacker2::OutputDeliver(IKXFrame* frame, int64_t position, const OLECHAR* text) {
  const PackerOutputCallback callback = m_callback.load();
  if (callback) callback(m_user.load(), frame, position, text);
}
