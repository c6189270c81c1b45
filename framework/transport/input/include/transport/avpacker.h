// The sink's A/V packer ("video.correct-fps"): video frames and audio blocks
// arriving at irregular moments leave as one frame per slot of a fixed
// period, stamped on one time line (slot x period + the first frame's start)
// and carrying exactly the audio of their slot (the per-slot sample counts
// add up to the exact duration: 1601/1602 at 29.97 and 48 kHz). A late input
// repeats the last frame (eKFF_AddedFrame), a slot the thread missed marks
// the next frame eKFF_SkippedFrame, an input running ahead is cut at the
// intake. One-shot commands in the property node ("packer.flush_frames",
// "packer.sync_skip_frame", "packer.sync_dup_frame", "packer.dup_frames.reset")
// act once and are removed. With "packer.sync" the first slot of a run is
// aligned to the process-wide sync point ("packer.sync_point" in the runtime
// object's named values, a system time shared by every packer of the
// process; the first packer to need it stores its own time there).
//
// Audio is the base KAudioFill's (transport/audiofill.h): the pins' blocks go
// to its buffer, each slot's frame takes its samples from there.
//
// Threads: the pins' streaming threads put; one output thread calls the
// output callback (no packer lock held then). Locks: the queue lock, then
// the audio part's lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <atomic>

#include <atlbase.h>
#include <proptree/nodepath.h>
#include <runtime/average.h>
#include <typelib/frames.h>

#include "transport/audiofill.h"

// Output: (user data, frame or null, slot index or sample position, text).
typedef HRESULT (*PackerOutputCallback)(void* user, IKXFrame* frame, int64_t value, const OLECHAR* text);

class KXPacker2 : public KAudioFill<KXPacker2> {
 public:
  KXPacker2();
  ~KXPacker2();
  KXPacker2(const KXPacker2&) = delete;
  KXPacker2& operator=(const KXPacker2&) = delete;

  void Init(PackerOutputCallback callback, void* user, const XMLParse::XMLNodePtr& node);
  void Reset();
  // A video frame (rate 0: the frame's own; time unset: the packer clock).
  HRESULT PutVideo(IUnknown* frame, double rate, int64_t time);
  // Minimum and maximum queue lengths in frames for a period.
  void BufferFrames(double period, int* minimum, int* maximum);
  bool HasPeriod();
  // Whether the audio covers `duration` (unset: one period and a unit):
  // the buffered time once it reached the minimum; without a buffer, the
  // callback's answer to (user, null, duration, "audio") (true without one).
  bool HasEnoughAudio(int64_t duration);
  // Failed output-thread starts (the format stays unset; the next put retries).
  int StartFailures() const { return m_startFailures; }
  // For tests: the thread start fails while set.
  static void StartFailSet(bool fail);

  static constexpr int64_t kUnset = INT64_MIN;

  // For the audio part: the packer clock, the output callback and the
  // statistics node.
  int64_t ClockNow() const;
  void OutputDeliver(IKXFrame* frame, int64_t position, const OLECHAR* text);
  XMLParse::CoXMLNode* StatNode() const { return m_node.Get(); }

 private:
  struct Entry {
    CComPtr<IKXFrame> frame;
    int64_t queued;
  };
  void ClockReset(int64_t value);
  bool FormatSet(const K_VID_PROPS& video);
  void OutputThread();
  bool Command(const OLECHAR* name);
  void StatAdd(const OLECHAR* name, int64_t n);
  void StatSet(const OLECHAR* name, int64_t n);
  int64_t PropMs(const OLECHAR* name, double fallback);
  void StatText(const OLECHAR* name, const OLECHAR* text);
  void StatDouble(const OLECHAR* name, double value);
  // The first slot's alignment to the process-wide sync point.
  void SyncAlign(std::unique_lock<std::mutex>& lock, double period);

  // video
  std::mutex m_queueLock;
  std::condition_variable m_room;  // PutVideo waits on it while the queue is full
  bool m_roomSet = true;            // the room "event": set after every dequeue and at a reset
  std::condition_variable m_wake;  // the output thread's
  bool m_wakeFlag = false;
  std::deque<Entry> m_queue;
  CComPtr<IKXFrame> m_repeat;
  XMLParse::XMLNodePtr m_node;
  K_VID_PROPS m_format{};
  double m_period = 0;
  int64_t m_lastSlot = -1;
  int64_t m_offset = 0;
  std::atomic<int64_t> m_clockBase{0};  // steady time (100 ns) at which the packer clock read 0
  // Read by the audio part without the queue lock.
  std::atomic<PackerOutputCallback> m_callback{nullptr};
  std::atomic<void*> m_user{nullptr};
  std::thread m_thread;
  bool m_run = false;
  int m_startFailures = 0;
  KAverageTime m_inputStats{120};   // intervals between puts
  KAverageTime m_outputStats{30};   // intervals between slots
  KAverageCalc m_delayStats{64};    // queueing to output, ms
};
