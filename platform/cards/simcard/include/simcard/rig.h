// A rig: simulated cards with connectors, the sources and cables that feed
// them, one clock and a fault plan, loaded from a small JSON file (format in
// docs/simcard.md). Vendor facades (platform/cards/<vendor>) put their
// library's calls on top of Card and Connector; tests drive the same calls
// and read what arrived with the checkers (checker.h).
//
// Threads: every call may come from any thread. One lock per rig guards the
// state; byte work (pictures, poison) runs under it, so a rig is a test
// device, not a throughput device. Waits never hold it.
//
// Time: the rig clock runs in nanoseconds in one of three modes.
//   stepped   the test moves time with Clock::Step; every boundary up to the
//             new time happens (outputs repeat when nothing was queued,
//             inputs drop when every slot is full); waits and their
//             time-outs are measured in rig time.
//   free      a card wait for the next boundary ends as soon as that
//             boundary's input exists: a generator at once, a cable when its
//             far end has sent the frame. Hours of video run in seconds.
//             Only card waits (Lock/Acquire/WaitBoundary and the callback
//             threads) move a connector's time; Win32 events of a connector
//             advance when its consumer has taken the previous one.
//   realtime  the clock is CLOCK_MONOTONIC since the rig started; a clock
//             thread makes the boundaries happen on time.
// A card's own clock is the rig clock (genlock) or runs off it by a drift in
// ppm (free-running reference, genlock loss); its boundaries are frame
// periods of its own clock.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "simcard/anc.h"
#include "simcard/captions.h"
#include "simcard/ltc.h"
#include "simcard/packing.h"
#include "simcard/picture.h"
#include "simcard/raster.h"
#include "simcard/timecode.h"

namespace simcard {

enum class ClockMode { Stepped, Free, RealTime };

// Results of card calls. Facades turn them into their library's codes.
enum class Result {
  Ok = 0,
  Timeout,     // nothing within the time-out (DELTACAST 22, ...)
  Gone,        // the card was removed
  NotRunning,  // the channel is not started
  Busy,        // claimed, or busy by the fault plan
  Invalid,     // bad argument, unknown buffer, wrong state
};
const char* ResultName(Result r);

enum class ConnectorKind { SdiIn, SdiOut, HdmiIn, IpIn, IpOut, Reference, LtcIn, LtcOut, AnalogAudioIn, AnalogAudioOut };
const char* ConnectorKindName(ConnectorKind k);
bool ConnectorKindIsInput(ConnectorKind k);

class Rig;
class Card;
class Connector;
class RigLoader;

// A rig source: what a generator puts on a connector.
struct Source {
  std::string name;
  int id = 0;                 // in the barcode band
  const Raster* raster = nullptr;
  int audioChannels = 16;
  int64_t timecodeStart = 0;  // frame count of the first frame
  bool dropFrame = false;
  std::vector<CaptionCue> captions;
  CaptionEncoder captionEncoder;
  struct Anc {
    int line;
    uint8_t did, sdid;
    int bytes;
  };
  std::vector<Anc> anc;
  bool line21 = false;        // captions also as a line-21 waveform (525-line pictures)
  // A "file" source plays a clip of `frames` frames from `path` (the Yuan
  // file player): the same essence, numbered from 0, ending after the clip.
  std::string filePath;
  int64_t fileFrames = 0;
};

// Per-frame essence of a source (what a generator emits for frame n).
struct Essence {
  int64_t number = -1;  // the source's frame number, -1 without signal
  const Raster* raster = nullptr;
  Timecode tc{};
  uint8_t cc[4] = {0x80, 0x80, 0x80, 0x80};
  std::vector<AncPacket> anc;
};

// How a client runs a channel; set at Start.
struct ChannelConfig {
  Packing packing = Packing::UYVY;
  int rowBytes = 0;
  bool twoField = false;     // field storage for interlaced standards
  int extraLines = 0;
  int links = 1;             // 2: dual link (each link half the width)
  int slots = 4;
  int audioChannels = 16;
  int audioBits = 24;        // 16, 24 (3 bytes) or 32
  Depth depth = Depth::Full;
  bool strictPoison = false; // returned buffers PROT_NONE until reused
  bool sanitizerPoison = true;  // ASan builds: returned buffers poisoned for ASan too (off: the core's own detection only)
  const Raster* raster = nullptr;  // outputs: the format played; inputs: expected (null: follow the signal)
};

// One buffer of a channel's ring. Valid for the client from Lock/Acquire to
// Unlock/Submit/Release (callbacks: during the call).
struct Slot {
  int index = 0;
  Layout layout;                  // of each link
  uint8_t* video[2] = {};         // one buffer per link, page aligned
  size_t videoBytes = 0;          // per link
  uint8_t* audio = nullptr;       // interleaved, ChannelConfig's channels and bits
  size_t audioCapacity = 0;
  int audioSamples = 0;
  std::vector<AncPacket> anc;
  Timecode tc{};
  uint8_t cc[4] = {0x80, 0x80, 0x80, 0x80};
  int64_t boundary = -1;          // card boundary that filled (input) or will send (output) it
  int64_t hwTimeNs = 0;           // card clock at that boundary
  int64_t rigTimeNs = 0;          // rig clock at that boundary (inputs)
  int64_t frame = -1;             // source frame number (inspection only)
  bool signal = false;
  std::vector<int16_t> ltc;       // LTC connectors: the frame's LTC samples
  // bookkeeping of the core
  enum class State { Card, Filled, Client, Queued, OnAir } state = State::Card;
  uint64_t generation = 0;
  bool poisoned = false;
  size_t mapBytes = 0;
  Connector* owner = nullptr;
};

struct Counters {
  int64_t boundaries = 0;
  int64_t filled = 0;        // input buffers filled
  int64_t dropped = 0;       // input: overrun (no free slot)
  int64_t noSignal = 0;      // input boundaries without signal
  int64_t formatMismatch = 0;  // input: signal in another format than the channel runs
  int64_t faultDropped = 0;  // dropped by the fault plan
  int64_t skipped = 0;       // filled buffers passed over by a take-newest lock
  int64_t delivered = 0;     // handed to the client
  int64_t sent = 0;          // output: buffers sent at a boundary
  int64_t submitted = 0;     // output: buffers the client queued (Submit)
  int64_t repeated = 0;      // output: underrun, the last buffer went out again
  // misuse
  int64_t doubleReturn = 0;
  int64_t unknownBuffer = 0;
  int64_t useAfterClose = 0;
  int64_t leakedAtStop = 0;
  int64_t leakedAtClose = 0;
  int64_t writesAfterReturn = 0;
};

// What left an output connector at one boundary (or a generator frame on
// the way to an input).
struct WireFrame {
  int64_t boundary = -1;
  int64_t rigTimeNs = 0;
  bool signal = false;
  const Raster* raster = nullptr;
  Layout layout;
  int links = 1;
  std::vector<uint8_t> video[2];
  int audioChannels = 0;
  int audioBits = 24;
  std::vector<uint8_t> audio;
  int audioSamples = 0;
  std::vector<AncPacket> anc;
  Timecode tc{};
  uint8_t cc[4] = {0x80, 0x80, 0x80, 0x80};
  int64_t frame = -1;
};

class Connector {
 public:
  const std::string& name() const { return name_; }
  ConnectorKind kind() const { return kind_; }
  bool IsInput() const { return ConnectorKindIsInput(kind_); }
  Card& card() const { return *card_; }
  int links() const { return links_; }

  // The standard at the input now (null: no signal).
  const Raster* DetectedRaster();
  // Audio channels the input's signal embeds: its source's, or those of the
  // output feeding its cable while that runs (0 without either).
  int SignalAudioChannels();

  Result Start(const ChannelConfig& config);
  // Stops the channel: every buffer comes back (held ones count as leaked).
  Result Stop();
  // Stop, and the channel is closed: later calls count as use after close.
  Result Close();
  bool Running();
  ChannelConfig Config();

  // Inputs: the oldest filled buffer (or the newest, passing over older
  // ones, counted as skipped). Time-out in ms of card time; < 0 waits for
  // ever.
  Result Lock(int timeoutMs, Slot** out, bool newest = false);
  Result Unlock(Slot* slot);
  // Outputs: a free buffer to fill; Submit queues it for the next boundary,
  // Release gives it back unused (the same as Unlock).
  Result Acquire(int timeoutMs, Slot** out);
  Result Submit(Slot* slot);
  Result Release(Slot* slot);
  // The buffer owning `p` (for facades that hand out raw pointers).
  Slot* SlotOf(const void* p);
  // Waits for the next boundary of this connector; its index in `boundary`.
  Result WaitBoundary(int timeoutMs, int64_t* boundary);
  // Waits until a boundary past `index` has happened (at once when one
  // has); the last one's index in `boundary`.
  Result WaitBoundaryPast(int64_t index, int timeoutMs, int64_t* boundary);
  // The threads in a card wait on this connector now (Lock, Acquire,
  // WaitBoundary, WaitBoundaryPast): a stepped test sees that a client is
  // back at its wait before it moves the clock on.
  int Waiting();
  // Slot count and an auto-reset Win32 event per slot, signalled when the
  // slot is filled (inputs) or sent (outputs).
  int SlotCount();
  HANDLE SlotEvent(int index);
  // A library thread that calls `fn` once per period with a buffer that is
  // valid only during the call (inputs: a filled one, then returned;
  // outputs: a free one to fill, then queued). With `everyBoundary` an
  // input's boundary that filled nothing (no signal, another standard, a
  // full ring) is a call too, with null.
  Result StartCallbacks(std::function<void(Slot*)> fn, bool everyBoundary = false);
  void StopCallbacks();
  // Sees every frame this output sends (or this input receives).
  void Monitor(std::function<void(const WireFrame&)> fn);

  Counters counters();

 private:
  friend class Rig;
  friend class Card;
  friend class RigLoader;
  Connector() = default;
  // Under the rig lock: the channel can hand out a buffer (not closed, else
  // counted as use after close; card present; running; input or output as
  // `input` says).
  Result CheckTake(bool input);
  // Under the rig lock: a buffer the client gives back (Unlock, Submit,
  // Release) is ours, of this run and held by the client; else the misuse
  // is counted (use after close or stop, unknown buffer, double return).
  Result CheckReturned(Slot* slot);
  // Under the rig lock: every buffer comes back (those the client holds
  // counted in `*leaked`), the rings empty and the run ends; buffers handed
  // out before count as used after close from now on.
  void EndRun(int64_t* leaked);

  std::string name_;
  ConnectorKind kind_ = ConnectorKind::SdiIn;
  Card* card_ = nullptr;
  Rig* rig_ = nullptr;
  int links_ = 1;
  Source* source_ = nullptr;
  Connector* cableFrom_ = nullptr;  // input: the output feeding it
  int64_t cableLatencyNs = 0;
  double cableLatencyFrames_ = 0;
  std::vector<Connector*> cableTo_;

  // run state (under the rig lock)
  bool running_ = false;
  bool closed_ = false;
  ChannelConfig config_;
  uint64_t generation_ = 1;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<HANDLE> events_;
  std::deque<Slot*> filled_;
  std::deque<Slot*> queued_;
  Slot* onAir_ = nullptr;
  struct Pending {
    int64_t releaseAt;
    Slot* slot;
  };
  std::vector<Pending> late_;
  std::vector<std::unique_ptr<PictureGenerator>> generators_;
  const Raster* boundaryRaster_ = nullptr;
  int64_t next_ = 0;                 // next boundary index
  int64_t anchorIndex_ = 0, anchorNs_ = 0, anchorPpb_ = 0;
  Counters counters_;
  std::deque<std::shared_ptr<WireFrame>> history_;  // outputs: sent frames
  std::vector<std::function<void(const WireFrame&)>> monitors_;
  std::thread callbackThread_;
  bool callbacksStop_ = false;
  int64_t lastEventConsumedBoundary_ = -1;
  int waiting_ = 0;
  std::unique_ptr<LtcWriter> ltcWriter_;
};

class Card {
 public:
  const std::string& vendor() const { return vendor_; }
  const std::string& model() const { return model_; }
  const std::string& serial() const { return serial_; }
  int index() const { return index_; }
  std::vector<Connector*> Connectors() const;
  Connector* FindConnector(const std::string& name) const;

  // False once the fault plan removed the card.
  bool Present();
  // Busy by the fault plan.
  bool Busy();

  // Property bag: numbers and texts by key (facades use the vendor's
  // property numbers as keys, "0x01000004", or names).
  bool PropertyGet(const std::string& key, int64_t* value);
  bool PropertyGetText(const std::string& key, std::string* value);
  void PropertySet(const std::string& key, int64_t value);
  void PropertySetText(const std::string& key, const std::string& value);

  // Cross-process claim of a channel (or of the card: channel -1) through a
  // named event; Busy when another holder exists, Gone when removed.
  Result Claim(int channel, HANDLE* holder);
  bool ClaimTest(int channel);

  // The card's clock drift now, in parts per billion (0 when genlocked).
  int64_t DriftPpb();

 private:
  friend class Rig;
  friend class Connector;
  friend class RigLoader;
  std::string vendor_, model_, serial_;
  int index_ = 0;
  Rig* rig_ = nullptr;
  std::map<std::string, std::variant<int64_t, std::string>> properties_;
  std::vector<std::unique_ptr<Connector>> connectors_;
  bool genlock_ = true;
  int64_t driftPpb_ = 0;
  bool present_ = true;
  bool busy_ = false;
};

struct Fault {
  enum Kind { SignalLoss, FormatChange, Drop, Late, Removal, Busy, GenlockLoss, AncDamage, Drift } kind;
  Card* card = nullptr;
  Connector* connector = nullptr;
  int64_t at = 0;       // boundary of the connector (connector faults)
  int64_t atNs = -1;    // rig time (card faults)
  int64_t frames = 1;   // duration in boundaries (0: for good)
  int64_t durationNs = 0;
  const Raster* raster = nullptr;  // format change
  int64_t ppb = 0;                 // drift, genlock loss
  int64_t by = 1;                  // late: boundaries
  bool applied = false;
};

class Clock {
 public:
  ClockMode mode() const { return mode_; }
  int64_t NowNs();
  // Stepped mode: moves the rig time on and makes every boundary up to it
  // happen. Other modes: nothing.
  void Step(int64_t ns);
  // Stepped: steps to the next period boundary of `raster`, `frames` times
  // (each step costs the same however long the clock has run).
  void StepFrames(const Raster& raster, int64_t frames);
  // For players that are no connector (a file player pacing a rig "file"
  // source): waits until the rig time reaches `ns` or `realTimeoutMs` of
  // real time pass; Ok when it did, else Timeout. A free clock has no rig
  // time of its own (each connector keeps its own): Ok at once.
  Result WaitUntil(int64_t ns, int realTimeoutMs);

 private:
  friend class Rig;
  friend class RigLoader;
  // Sets the rig time and makes every boundary up to it happen (rig lock held).
  void MoveToLocked(int64_t ns);
  Rig* rig_ = nullptr;
  ClockMode mode_ = ClockMode::Stepped;
  int64_t now_ = 0;
  int64_t realStart_ = 0;
};

struct RigOptions {
  // Overrides the file's clock and depth when set.
  bool overrideClock = false;
  ClockMode clock = ClockMode::Stepped;
};

class Rig {
 public:
  // Loads and validates; null with a message naming the JSON path of the
  // first problem (nothing is started).
  static std::unique_ptr<Rig> LoadFile(const std::string& path, std::string* error, const RigOptions& options = {});
  static std::unique_ptr<Rig> LoadText(const std::string& json, std::string* error, const RigOptions& options = {});
  ~Rig();

  Clock& clock() { return clock_; }
  Depth depth() const { return depth_; }
  std::vector<Card*> Cards() const;
  Card* FindCard(const std::string& serialOrModel) const;
  // "serial/connector" or "model/connector".
  Connector* FindConnector(const std::string& path) const;
  Source* FindSource(const std::string& name) const;
  // The "file" source of that path (a file player's), null when none.
  Source* FindFileSource(const std::string& path) const;

  // The essence a source emits for frame n.
  Essence SourceEssence(const Source& s, int64_t n) const;

  // Card, connector and counter state as text (one line per connector).
  std::string InspectText();

 private:
  friend class Connector;
  friend class Card;
  friend class Clock;
  friend class RigLoader;
  Rig() = default;

  // all below under mu_
  void AdvanceTo(int64_t rigNs);
  void ProcessBoundary(Connector& c);
  int64_t BoundaryNs(Connector& c, int64_t index);
  const Raster* BoundaryRaster(Connector& c);
  bool AdvanceFree(std::unique_lock<std::mutex>& lock, Connector& c);
  void FillInput(Connector& c, int64_t k, int64_t rigNs);
  void SendOutput(Connector& c, int64_t k, int64_t rigNs);
  void ApplyFaults(int64_t rigNs);
  bool ConnectorFault(const Connector& c, Fault::Kind kind, int64_t k, const Fault** which = nullptr) const;
  void ReturnSlot(Connector& c, Slot* s);
  void TakeSlot(Connector& c, Slot* s);
  Result WaitCommon(std::unique_lock<std::mutex>& lock, Connector& c, int timeoutMs, const std::function<bool()>& ready);
  int64_t RealNowNs() const;
  int64_t LatencyNs(Connector& c);
  int64_t CableNeedNs(Connector& in);
  void ClockThread();

  std::mutex mu_;
  std::condition_variable cv_;       // waiters of card calls
  std::condition_variable clockCv_;  // the clock thread
  Clock clock_;
  Depth depth_ = Depth::Full;
  std::vector<std::unique_ptr<Card>> cards_;
  std::vector<std::unique_ptr<Source>> sources_;
  std::vector<Fault> faults_;
  std::thread clockThread_;
  bool stopping_ = false;
  std::map<Connector*, int64_t> lastFilledNumber_;
};

}  // namespace simcard
