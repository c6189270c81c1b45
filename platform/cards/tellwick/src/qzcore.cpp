// The Tellwick device library over the simulated card core.
//
// Each input or output connector in use is a port with an engine. An
// input's engine is the core's callback thread of the connector: called
// with every filled frame, it turns it into one buffer event (progressive)
// or two (interlaced: the first field at once, the second half a frame
// later). An output's engine is a thread of its own that, after every
// boundary of the card, fills a slot from the channel memory and queues it
// for the next boundary, then sets its event. Under the
// free clock an input moves on only when its client has taken the last
// event of the channels it waits on, and an output paces itself in real
// time (a write channel is a real-time device: its client has one period
// to write the memory).
//
// The engine's copies into and out of channel memory stand for the card's
// DMA: the thread sanitizer does not see them (the card and its client
// share the memory by time, as on the card; the poison and the buffer
// records show a client that is late).
#include "tellwick/qzcore.h"

#include <sys/mman.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "simcard/audio.h"
#include "simcard/picture.h"
#include "simcard/process.h"
#include "simcard/raster.h"
#include "simcard/rig.h"
#include "simcard/timecode.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QZ_ASAN_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QZ_ASAN_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define QZ_ASAN_POISON(p, n) ((void)(p), (void)(n))
#define QZ_ASAN_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

#ifndef ERROR_DEV_NOT_EXIST
#define ERROR_DEV_NOT_EXIST 55L
#endif

namespace {

using simcard::Card;
using simcard::Connector;
using simcard::ConnectorKind;
using simcard::Raster;
using simcard::Slot;

// The card's DMA: accesses of the engine to channel memory.
class Dma {
 public:
  Dma() {
#if defined(__SANITIZE_THREAD__)
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
  }
  ~Dma() {
#if defined(__SANITIZE_THREAD__)
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
  }
  Dma(const Dma&) = delete;
  Dma& operator=(const Dma&) = delete;
};

size_t PageRound(size_t n) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

// --- standards ------------------------------------------------------------------

struct StandardRow {
  uint32_t mask;
  int format;  // the core raster's format number
};
constexpr StandardRow kStandards[] = {
    {kQzStandard576i, 4},        {kQzStandard480i, 1},         {kQzStandard720p50, 6},
    {kQzStandard720p5994, 7},    {kQzStandard720p60, 8},       {kQzStandard1080i50, 14},
    {kQzStandard1080i5994, 15},  {kQzStandard1080i60, 16},     {kQzStandard1080p50, 17},
    {kQzStandard1080p5994, 18},  {kQzStandard1080p60, 19},
};

const Raster* RasterOfMask(uint32_t mask) {
  for (const StandardRow& r : kStandards)
    if (r.mask == mask) return simcard::RasterFind(r.format);
  return nullptr;
}

uint32_t MaskOfRaster(const Raster* raster) {
  if (!raster) return 0;
  int format = raster->format;
  if (format == 5) format = 4;  // 16:9 pictures of 625 and 525 lines are the same standard
  if (format == 3) format = 1;
  for (const StandardRow& r : kStandards)
    if (r.format == format) return r.mask;
  return 0;
}

// 525-line memory holds the line above the picture first, so that the
// field that comes first (the odd picture rows) lies in the even lines.
int LinesAbove(const Raster* raster) { return raster && raster->sd && raster->fieldOrder == 2 ? 1 : 0; }

// --- state ----------------------------------------------------------------------

enum Kind { kVideoRead = kQzSimVideoRead, kAudioRead = kQzSimAudioRead, kVideoWrite = kQzSimVideoWrite, kAudioWrite = kQzSimAudioWrite };

constexpr int kAudioReadCapacity = 2100;  // samples a read buffer holds (a frame at 23.98 is 2002)
constexpr int kAudioHalf = 2000;          // samples of a write half
constexpr int kCoreAudioChannels = 16;    // what the engine asks the core for (a channel takes its first ones)

struct Port;

struct Channel {
  QZCHANNEL handle = 0;
  Kind kind = kVideoRead;
  int device = 0;
  int index = 0;
  Card* card = nullptr;
  std::vector<uint8_t> settings;
  HANDLE claim = nullptr;
  HANDLE events[3] = {};
  uint8_t* memory = nullptr;
  size_t mapBytes = 0;
  uint32_t size = 0;
  uint32_t step = 0;
  std::unique_ptr<QzBufferRecord[]> records;
  bool started = false;
  std::shared_ptr<Port> port;
  // video
  const Raster* raster = nullptr;
  int rowBytes = 0;
  size_t frameBytes = 0;
  int slots = 1;
  uint32_t pixelFormat = kQzPixelYuv422;
  // audio
  int channels = 2;
  // read buffers: poisoned since the end of their time, protected (strict)
  bool poisoned[2] = {};
  bool protectedPages[2] = {};

  ~Channel() {
    for (HANDLE& e : events)
      if (e) CloseHandle(e), e = nullptr;
    if (claim) CloseHandle(claim), claim = nullptr;
    if (memory) {
      mprotect(memory, mapBytes, PROT_READ | PROT_WRITE);
      QZ_ASAN_UNPOISON(memory, mapBytes);
      munmap(memory, mapBytes);
    }
  }
  bool Interlaced() const { return raster && raster->Interlaced(); }
  uint8_t* Buffer(int b) const { return memory + static_cast<size_t>(b) * step; }
};

struct Port {
  std::shared_ptr<simcard::Rig> rig;
  Card* card = nullptr;
  Connector* connector = nullptr;
  bool input = true;
  int index = 0;
  std::mutex lock;  // guards what follows; the engine holds it while it fills or takes
  Channel* video = nullptr;
  Channel* audio = nullptr;
  bool running = false;
  std::atomic<bool> stop{false};
  const Raster* raster = nullptr;
  bool strict = false;
  int coreAudioChannels = 2;
  QzSimCounters* counters = nullptr;  // the library's entry for this connector
  // read engine
  int64_t events = 0;
  HANDLE lastVideo = nullptr, lastAudio = nullptr;
  HANDLE prevVideo = nullptr, prevAudio = nullptr;  // the events set before the last ones
  bool videoWaited = false, audioWaited = false;
  // write engine
  int64_t takes = 0;
  int64_t audioPosition = 0;
  int fillSlot = 0;
  HANDLE lastTake = nullptr;  // the event the last take set (A or B)
  int64_t lastTakeNs = 0;     // real time of the last take
  std::thread writer;  // the write engine

  Channel* Started(Channel* c) const { return c && c->started ? c : nullptr; }
};

struct Library {
  std::mutex lock;
  int inits = 0;
  std::shared_ptr<simcard::Rig> rig;
  std::vector<Card*> devices;
  std::vector<int> opened;
  std::map<QZCHANNEL, std::shared_ptr<Channel>> channels;
  std::map<Connector*, std::shared_ptr<Port>> ports;
  std::map<std::tuple<int, int, int>, std::vector<uint8_t>> lastSettings;
  std::map<std::pair<int, Connector*>, QzSimCounters> counters;  // by device and connector, kept to the next init
  QzSimMisuse misuse;
  QZCHANNEL next = 0x51000;
};

Library& L() {
  static Library* library = new Library();  // never destroyed: calls may come at exit
  return *library;
}

int Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

// --- device facts -----------------------------------------------------------------

bool IsInputKind(ConnectorKind k) { return k == ConnectorKind::SdiIn || k == ConnectorKind::HdmiIn; }

std::vector<Connector*> Connectors(Card* card, bool input) {
  std::vector<Connector*> out;
  for (Connector* c : card->Connectors())
    if (input ? IsInputKind(c->kind()) : c->kind() == ConnectorKind::SdiOut) out.push_back(c);
  return out;
}

int64_t Bag(Card* card, const std::string& key, int64_t fallback) {
  int64_t v = 0;
  return card->PropertyGet(key, &v) ? v : fallback;
}

uint8_t InfoByte(Card* card, bool input, int index, int offset, uint8_t fallback) {
  return static_cast<uint8_t>(Bag(card, (input ? "in" : "out") + std::to_string(index) + "." + std::to_string(offset), fallback) != 0);
}

// Under the library lock: the card of a device index of an initialised
// library, else null with the last error set.
Card* DeviceCard(int device) {
  Library& l = L();
  if (l.inits <= 0) {
    SetLastError(ERROR_NOT_READY);
    return nullptr;
  }
  if (device < 0 || device >= static_cast<int>(l.devices.size())) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!l.devices[static_cast<size_t>(device)]->Present()) {
    SetLastError(ERROR_DEV_NOT_EXIST);
    return nullptr;
  }
  return l.devices[static_cast<size_t>(device)];
}

// --- buffers ----------------------------------------------------------------------

void RecordSet(QzBufferRecord& r, int64_t stamp, uint32_t bytes) {
  __atomic_store_n(&r.bytes, 0u, __ATOMIC_RELEASE);
  __atomic_store_n(&r.stamp, stamp, __ATOMIC_RELEASE);
  __atomic_store_n(&r.bytes, bytes, __ATOMIC_RELEASE);
}

// The lines of buffer `b` of an interlaced frame memory (every other line).
template <class Fn>
void ForFieldLines(const Channel& c, int b, Fn fn) {
  const size_t lines = c.size / static_cast<size_t>(c.rowBytes);
  for (size_t m = static_cast<size_t>(b); m < lines; m += 2) fn(c.memory + m * static_cast<size_t>(c.rowBytes), static_cast<size_t>(c.rowBytes));
}

// The end of a read buffer's time: its record reads 0 bytes, its bytes the
// poison (and under strict poisoning it is unreadable until refilled).
void PoisonBuffer(Port& p, Channel& c, int b) {
  if (c.poisoned[b] || !c.memory || __atomic_load_n(&c.records[b].bytes, __ATOMIC_ACQUIRE) == 0) return;
  __atomic_store_n(&c.records[b].bytes, 0u, __ATOMIC_RELEASE);
  Dma dma;
  if (c.kind == kVideoRead && c.Interlaced()) {
    ForFieldLines(c, b, [&](uint8_t* line, size_t n) {
      simcard::FillPoison(line, n);
      if (p.strict) QZ_ASAN_POISON(line, n);
    });
  } else {
    simcard::FillPoison(c.Buffer(b), c.step);
    if (p.strict) {
      mprotect(c.Buffer(b), c.step, PROT_NONE);
      c.protectedPages[b] = true;
    }
  }
  c.poisoned[b] = true;
  ++p.counters->poisoned;
}

// Makes a read buffer writable again for its refill; a poisoned one whose
// poison changed was written after its time.
void ReclaimBuffer(Port& p, Channel& c, int b) {
  if (c.protectedPages[b]) {
    mprotect(c.Buffer(b), c.step, PROT_READ | PROT_WRITE);
    c.protectedPages[b] = false;
  }
  if (!c.poisoned[b]) return;
  Dma dma;
  bool intact = true;
  if (c.kind == kVideoRead && c.Interlaced()) {
    ForFieldLines(c, b, [&](uint8_t* line, size_t n) {
      QZ_ASAN_UNPOISON(line, n);
      intact = intact && simcard::PoisonIntact(line, n);
    });
  } else {
    intact = simcard::PoisonIntact(c.Buffer(b), c.step);
  }
  if (!intact) ++p.counters->writesAfterReturn;
  c.poisoned[b] = false;
}

// One picture row of the core's UYVY slot.
const uint8_t* SlotRow(const Slot& s, int row) { return simcard::RowAt(s.layout, s.video[0], row).seg[0]; }

void FillVideo(Port& p, Channel& c, int b, const Slot& s, int field, int64_t stamp) {
  ReclaimBuffer(p, c, b);
  const int height = s.layout.height;
  const size_t row = static_cast<size_t>(c.rowBytes);
  const size_t rowCopy = std::min(row, static_cast<size_t>(s.layout.RowBytes()));
  uint32_t bytes = 0;
  {
    Dma dma;
    if (c.Interlaced()) {
      const int above = LinesAbove(c.raster);
      const size_t lines = c.size / row;
      for (size_t m = static_cast<size_t>(field); m < lines; m += 2) {
        uint8_t* line = c.memory + m * row;
        const int r = static_cast<int>(m) - above;
        if (r >= 0 && r < height) {
          std::memcpy(line, SlotRow(s, r), rowCopy);
        } else {
          for (size_t x = 0; x + 1 < row; x += 2) line[x] = 0x80, line[x + 1] = 0x10;  // black
        }
        bytes += static_cast<uint32_t>(row);
      }
    } else {
      for (int r = 0; r < height && static_cast<size_t>(r + 1) * row <= c.step; ++r)
        std::memcpy(c.Buffer(b) + static_cast<size_t>(r) * row, SlotRow(s, r), rowCopy);
      bytes = static_cast<uint32_t>(std::min<size_t>(static_cast<size_t>(height) * row, c.step));
    }
  }
  RecordSet(c.records[b], stamp, bytes);
}

void FillAudio(Port& p, Channel& c, int b, const Slot& s, int first, int count, int64_t stamp) {
  ReclaimBuffer(p, c, b);
  const int frame = c.channels * 2;
  count = std::max(0, std::min({count, s.audioSamples - first, static_cast<int>(c.step / static_cast<uint32_t>(frame))}));
  {
    Dma dma;
    uint8_t* out = c.Buffer(b);
    const uint8_t* in = s.audio + static_cast<size_t>(first) * static_cast<size_t>(p.coreAudioChannels) * 2;
    for (int i = 0; i < count; ++i) {
      std::memcpy(out, in, static_cast<size_t>(frame));
      out += frame;
      in += p.coreAudioChannels * 2;
    }
  }
  RecordSet(c.records[b], stamp, static_cast<uint32_t>(count * frame));
}

// --- the read engine ------------------------------------------------------------------

// Whether an auto-reset event is still set (it is set again when it was).
bool StillSet(HANDLE h) {
  if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return false;
  SetEvent(h);
  return true;
}

bool FreeClock(const Port& p) { return p.rig->clock().mode() == simcard::ClockMode::Free; }

// Free clock: the next event comes when the client has taken the last one
// of every channel it waits on (a channel counts as waited on once one of
// its last two events was taken: a client busy with the one before the
// last still counts). Before any was taken, one taken event will do, or
// a channel started since the last event (nothing of it is pending). False
// when stopping.
bool PaceOnClient(Port& p) {
  for (;;) {
    if (p.stop.load(std::memory_order_acquire) || !p.card->Present()) return false;
    HANDLE v, a, pv, pa;
    bool fresh;
    {
      std::lock_guard<std::mutex> g(p.lock);
      v = p.Started(p.video) ? p.lastVideo : nullptr;
      a = p.Started(p.audio) ? p.lastAudio : nullptr;
      pv = v ? p.prevVideo : nullptr;
      pa = a ? p.prevAudio : nullptr;
      fresh = (p.Started(p.video) && !v) || (p.Started(p.audio) && !a);
    }
    const bool videoTaken = !v || !StillSet(v);
    const bool audioTaken = !a || !StillSet(a);
    p.videoWaited = p.videoWaited || (v && videoTaken) || (!p.videoWaited && pv && pv != v && !StillSet(pv));
    p.audioWaited = p.audioWaited || (a && audioTaken) || (!p.audioWaited && pa && pa != a && !StillSet(pa));
    const bool ready = p.videoWaited || p.audioWaited
                           ? (!p.videoWaited || videoTaken) && (!p.audioWaited || audioTaken)
                           : fresh || (v && videoTaken) || (a && audioTaken) || (!v && !a);
    if (ready) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Other clocks: until the rig's time reaches `ns` (the second field's time).
bool WaitRigTime(Port& p, int64_t ns) {
  for (;;) {
    if (p.stop.load(std::memory_order_acquire) || !p.card->Present()) return false;
    const int64_t now = p.rig->clock().NowNs();
    if (now >= ns) return true;
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<int64_t>(ns - now, 1000000)));
  }
}

void ReadFrame(Port& p, Slot* s) {
  const bool free = FreeClock(p);
  if (!s) {
    // A boundary without a frame (no signal, another standard): under the
    // free clock such boundaries come as fast as they are asked for; a
    // card without signal takes its time.
    if (free) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  const Raster* r = p.raster;
  if (!r) return;
  const bool interlaced = r->Interlaced();
  const int64_t frameNs = r->FrameNs(1);
  const int64_t rigAt = s->rigTimeNs;
  const int fields = interlaced ? 2 : 1;
  for (int f = 0; f < fields; ++f) {
    if (free) {
      if (p.events > 0 && !PaceOnClient(p)) return;
    } else if (f == 1 && !WaitRigTime(p, rigAt + frameNs / 2)) {
      return;
    }
    std::lock_guard<std::mutex> g(p.lock);
    const int b = interlaced ? f : static_cast<int>(p.events % 2);
    const int64_t stamp = s->hwTimeNs + (f ? frameNs / 2 : 0);
    // Both channels' buffers are filled before either event is set: a
    // client woken by one reads the other's buffer of the same time.
    Channel* v = p.Started(p.video);
    Channel* a = p.Started(p.audio);
    if (v) {
      if (!free) PoisonBuffer(p, *v, 1 - b);
      FillVideo(p, *v, b, *s, f, stamp);
    }
    if (a) {
      if (!free) PoisonBuffer(p, *a, 1 - b);
      const int half = interlaced ? (s->audioSamples + 1) / 2 : s->audioSamples;
      FillAudio(p, *a, b, *s, f ? half : 0, f ? s->audioSamples - half : half, stamp);
    }
    if (v) {
      SetEvent(v->events[b]);
      p.prevVideo = p.lastVideo;
      p.lastVideo = v->events[b];
      ++p.counters->events;
    }
    if (a) {
      SetEvent(a->events[b]);
      p.prevAudio = p.lastAudio;
      p.lastAudio = a->events[b];
      ++p.counters->audioEvents;
    }
    ++p.events;
  }
}

// --- the write engine -----------------------------------------------------------------

int64_t RealNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The take at a boundary (under the port's lock): the memory of the slot
// to send at the next boundary, the audio of that frame from the halves,
// then the slot queued and event A (or B) set.
void WriteTake(Port& p) {
  const Raster* r = p.raster;
  Channel* v = p.Started(p.video);
  if (!r || !v) return;
  Slot* s = nullptr;
  if (p.connector->Acquire(100, &s) != simcard::Result::Ok || !s) return;
  {
    Dma dma;
    const int slot = v->slots > 1 ? p.fillSlot : 0;
    const size_t n = std::min(v->frameBytes, s->videoBytes);
    std::memcpy(s->video[0], v->memory + static_cast<size_t>(slot) * v->step, n);
  }
  const int samples = simcard::AudioSamplesInFrame(p.takes, r->rateNum, r->rateDen);
  const size_t frame = static_cast<size_t>(p.coreAudioChannels) * 2;
  const int fit = static_cast<int>(std::min<size_t>(static_cast<size_t>(samples), s->audioCapacity / frame));
  uint8_t* out = s->audio;
  Channel* a = p.Started(p.audio);
  if (a && a->channels == p.coreAudioChannels) {
    Dma dma;
    int need = fit;
    while (need > 0) {
      const int half = static_cast<int>((p.audioPosition / kAudioHalf) % 2);
      const int offset = static_cast<int>(p.audioPosition % kAudioHalf);
      const int take = std::min(need, kAudioHalf - offset);
      std::memcpy(out, a->Buffer(half) + static_cast<size_t>(offset) * frame, static_cast<size_t>(take) * frame);
      out += static_cast<size_t>(take) * frame;
      need -= take;
      p.audioPosition += take;
      if (p.audioPosition % kAudioHalf == 0) {
        const uint8_t* h = a->Buffer(half);
        if (std::all_of(h, h + a->step, [](uint8_t x) { return x == 0; })) ++p.counters->silentHalves;
        std::memset(a->Buffer(half), 0, a->step);
        ++p.counters->halvesPlayed;
        ++p.counters->audioEvents;
        SetEvent(a->events[half]);
      }
    }
  } else {
    std::memset(out, 0, static_cast<size_t>(fit) * frame);
  }
  s->audioSamples = fit;
  p.connector->Submit(s);
  ++p.takes;
  ++p.counters->events;
  p.lastTakeNs = RealNs();
  if (v->slots > 1) {
    p.fillSlot = (p.fillSlot + 1) % v->slots;
    p.lastTake = v->events[2];
    SetEvent(v->events[2]);
  } else {
    // Event A is always the first handle: a client late for one take is
    // woken once, not once per take it missed, and so fills the memory
    // once (the card sends its last frame again) instead of overwriting a
    // frame the card has not taken yet.
    p.lastTake = v->events[0];
    SetEvent(v->events[0]);
  }
}

// The write engine: a take at the start, then one after every boundary of
// the card (several boundaries since the last take make one take: the
// card sent its last frame again). Under the free clock a client has one
// period to write from when it took the last take's event: the takes keep
// real time, and a client woken late by a loaded machine still gets its
// whole period. A client that leaves an event untaken for kClientWaitNs
// has its periods from the takes until it takes one again.
// An engine that wakes more than kStallNs after its time was held up
// itself (the machine stalled the process: the client, whose copy stalled
// with it, is no later than the card), and waits kStallNs more.
constexpr int64_t kClientWaitNs = 200000000;
constexpr int64_t kStallNs = 2000000;

void WriteEngine(Port& p) {
  int64_t last = -1;
  p.connector->WaitBoundary(0, &last);
  {
    std::lock_guard<std::mutex> g(p.lock);
    if (!p.stop.load(std::memory_order_acquire)) WriteTake(p);
  }
  const bool free = FreeClock(p);
  int64_t takenNs = 0;  // when the client took the last take's event (0: not yet)
  int64_t takeSeen = 0;
  bool clientWaits = true;
  int64_t graceUntil = 0;  // the take waits until then (0: no grace given)
  while (!p.stop.load(std::memory_order_acquire)) {
    if (free) {
      HANDLE event;
      int64_t takeNs;
      {
        std::lock_guard<std::mutex> g(p.lock);
        event = p.lastTake;
        takeNs = p.lastTakeNs;
      }
      if (takeNs != takeSeen) takeSeen = takeNs, takenNs = 0, graceUntil = 0;
      const int64_t now = RealNs();
      if (takenNs == 0) {
        if (!event || !StillSet(event)) {
          takenNs = now;
          clientWaits = true;
        } else if (clientWaits && now - takeNs < kClientWaitNs) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          continue;
        } else {
          clientWaits = false;  // until it takes one again
          takenNs = takeNs;
        }
      }
      const int64_t due = std::max(takenNs + p.raster->FrameNs(1), graceUntil);
      if (now < due) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<int64_t>(due - now, 2000000)));
        continue;
      }
      if (graceUntil == 0 && now - due > kStallNs) {
        graceUntil = now + kStallNs;
        continue;
      }
    }
    int64_t boundary = -1;
    const simcard::Result r = p.connector->WaitBoundaryPast(last, 100, &boundary);
    if (r == simcard::Result::Timeout) continue;
    if (r != simcard::Result::Ok) break;
    last = boundary;
    std::lock_guard<std::mutex> g(p.lock);
    if (p.stop.load(std::memory_order_acquire)) break;
    WriteTake(p);
  }
}

// --- ports ----------------------------------------------------------------------------

// Under the library lock.
std::shared_ptr<Port> PortOf(int device, Card* card, Connector* connector, bool input, int index) {
  Library& l = L();
  std::shared_ptr<Port>& p = l.ports[connector];
  if (!p) {
    p = std::make_shared<Port>();
    p->counters = &l.counters[{device, connector}];
    p->rig = l.rig;
    p->card = card;
    p->connector = connector;
    p->input = input;
    p->index = index;
    p->strict = Bag(card, "strict_poison", 0) != 0;
  }
  return p;
}

DWORD ErrorOf(simcard::Result r) {
  switch (r) {
    case simcard::Result::Ok: return ERROR_SUCCESS;
    case simcard::Result::Gone: return ERROR_DEV_NOT_EXIST;
    case simcard::Result::Busy: return ERROR_BUSY;
    case simcard::Result::NotRunning: return ERROR_NOT_READY;
    default: return ERROR_INVALID_PARAMETER;
  }
}

// Under the library lock, not the port's: the engine ends (its callback
// thread joined) and the connector stops.
void PortStop(Port& p) {
  if (!p.running) return;
  p.stop.store(true, std::memory_order_release);
  if (p.input) {
    p.connector->StopCallbacks();
    p.connector->Stop();
  } else {
    {
      // Not inside a take: the connector stops with no buffer out.
      std::lock_guard<std::mutex> g(p.lock);
      p.connector->Stop();
    }
    if (p.writer.joinable()) p.writer.join();
  }
  std::lock_guard<std::mutex> g(p.lock);
  p.running = false;
}

// Under the library lock: runs the port's engine for its started channels.
DWORD PortStart(Port& p) {
  const Raster* raster = nullptr;
  int audioChannels = 2;
  {
    std::lock_guard<std::mutex> g(p.lock);
    if (p.input) {
      raster = p.video ? p.video->raster : p.audio ? p.audio->raster : nullptr;
    } else {
      if (!p.Started(p.video)) return ERROR_SUCCESS;  // an output runs with its video
      raster = p.video->raster;
      if (p.audio) audioChannels = p.audio->channels;
    }
  }
  if (!raster) return ERROR_NOT_READY;
  if (p.running && p.raster == raster) return ERROR_SUCCESS;
  PortStop(p);
  simcard::ChannelConfig config;
  config.raster = raster;
  config.slots = 4;
  config.audioBits = 16;
  config.audioChannels = p.input ? kCoreAudioChannels : audioChannels;
  config.depth = p.rig->depth();
  if (!p.input && p.video && p.video->pixelFormat == kQzPixelRgba) config.packing = simcard::Packing::BGRA;
  if (simcard::Result r = p.connector->Start(config); r != simcard::Result::Ok) return ErrorOf(r);
  {
    std::lock_guard<std::mutex> g(p.lock);
    p.raster = raster;
    p.coreAudioChannels = config.audioChannels;
    p.stop.store(false, std::memory_order_release);
    p.events = p.takes = p.audioPosition = 0;
    p.fillSlot = 0;
    p.lastVideo = p.lastAudio = p.prevVideo = p.prevAudio = nullptr;
    p.videoWaited = p.audioWaited = false;
    p.lastTake = nullptr;
    p.lastTakeNs = 0;
    for (Channel* c : {p.video, p.audio})
      if (c) c->poisoned[0] = c->poisoned[1] = false;
  }
  Port* self = &p;
  if (p.input) {
    const simcard::Result r = p.connector->StartCallbacks([self](Slot* s) { ReadFrame(*self, s); }, true);
    if (r != simcard::Result::Ok) {
      p.connector->Stop();
      return ErrorOf(r);
    }
  } else {
    p.writer = std::thread([self] { WriteEngine(*self); });
  }
  p.running = true;
  return ERROR_SUCCESS;
}

// Under the library lock: whether the port still has a channel that runs it.
bool PortDriven(Port& p) {
  std::lock_guard<std::mutex> g(p.lock);
  return p.input ? (p.Started(p.video) || p.Started(p.audio)) : p.Started(p.video) != nullptr;
}

// --- channels ---------------------------------------------------------------------------

// Under the library lock.
std::shared_ptr<Channel> ChannelFind(QZCHANNEL h) {
  Library& l = L();
  auto it = l.channels.find(h);
  if (it == l.channels.end()) {
    if (h) ++l.misuse.unknownHandles;
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second;
}

// Under the library lock: the channel stopped, detached and gone.
void ChannelRelease(const std::shared_ptr<Channel>& c) {
  Library& l = L();
  if (c->started) {
    {
      std::lock_guard<std::mutex> g(c->port->lock);
      c->started = false;
    }
    if (!PortDriven(*c->port)) PortStop(*c->port);
  }
  {
    std::lock_guard<std::mutex> g(c->port->lock);
    if (c->port->video == c.get()) c->port->video = nullptr;
    if (c->port->audio == c.get()) c->port->audio = nullptr;
  }
  l.channels.erase(c->handle);
}

bool MemoryMake(Channel& c, size_t bytes) {
  c.mapBytes = PageRound(std::max<size_t>(bytes, 1));
  void* m = mmap(nullptr, c.mapBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return false;
  QZ_ASAN_UNPOISON(m, c.mapBytes);
  c.memory = static_cast<uint8_t*>(m);
  c.size = static_cast<uint32_t>(bytes);
  return true;
}

// Under the library lock: a new channel of `kind` on the device's input or
// output `index`, claimed, with its events; null with the last error set.
std::shared_ptr<Channel> ChannelMake(int device, Kind kind, int index, const void* settings, size_t bytes) {
  Library& l = L();
  Card* card = DeviceCard(device);
  if (!card) return nullptr;
  if (l.opened[static_cast<size_t>(device)] <= 0) {
    SetLastError(ERROR_NOT_READY);
    return nullptr;
  }
  const bool input = kind == kVideoRead || kind == kAudioRead;
  const std::vector<Connector*> connectors = Connectors(card, input);
  if (index < 0 || index >= static_cast<int>(connectors.size())) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto c = std::make_shared<Channel>();
  c->kind = kind;
  c->device = device;
  c->index = index;
  c->card = card;
  const auto* s = static_cast<const uint8_t*>(settings);
  c->settings.assign(s, s + bytes);
  l.lastSettings[{device, kind, index}] = c->settings;
  const simcard::Result claimed = card->Claim(kind * 256 + index, &c->claim);
  if (claimed != simcard::Result::Ok) {
    SetLastError(ErrorOf(claimed));
    return nullptr;
  }
  for (HANDLE& e : c->events)
    if (!(e = CreateEventW(nullptr, FALSE, FALSE, nullptr))) return nullptr;
  c->records.reset(new QzBufferRecord[2]());
  c->port = PortOf(device, card, connectors[static_cast<size_t>(index)], input, index);
  return c;
}

// Under the library lock: the channel in the tables and attached to its port.
QZCHANNEL ChannelAdd(const std::shared_ptr<Channel>& c) {
  Library& l = L();
  c->handle = l.next += 0x10;
  l.channels[c->handle] = c;
  std::lock_guard<std::mutex> g(c->port->lock);
  (c->kind == kVideoRead || c->kind == kVideoWrite ? c->port->video : c->port->audio) = c.get();
  return c->handle;
}

}  // namespace

// --- the library -------------------------------------------------------------------------

int qzInitEx(uint32_t /*flags*/) {
  Library& l = L();
  std::lock_guard<std::mutex> g(l.lock);
  if (l.inits++ == 0) {
    l.rig = simcard::ProcessRig();
    l.devices.clear();
    if (l.rig)
      for (Card* c : l.rig->Cards())
        if (c->vendor() == "tellwick") l.devices.push_back(c);
    l.opened.assign(l.devices.size(), 0);
    l.lastSettings.clear();
    l.counters.clear();
    l.misuse = QzSimMisuse{};
  }
  return static_cast<int>(l.devices.size());
}

int qzClose() {
  Library& l = L();
  std::lock_guard<std::mutex> g(l.lock);
  if (l.inits <= 0) return Fail(ERROR_NOT_READY);
  if (--l.inits > 0) return 1;
  while (!l.channels.empty()) {
    ++l.misuse.leakedChannels;
    ChannelRelease(l.channels.begin()->second);
  }
  for (auto& [connector, port] : l.ports) PortStop(*port);
  l.ports.clear();
  // The devices, their counters and the settings stay readable (QzSim*)
  // until the next qzInitEx.
  return 1;
}

int qzOpenDevice(int device) {
  Library& l = L();
  std::lock_guard<std::mutex> g(l.lock);
  Card* card = DeviceCard(device);
  if (!card) return 0;
  // A card the rig says cannot be opened (bag "open_error": the error).
  if (const int64_t error = Bag(card, "open_error", 0)) return Fail(static_cast<DWORD>(error));
  ++l.opened[static_cast<size_t>(device)];
  return 1;
}

int qzCloseDevice(int device) {
  Library& l = L();
  std::lock_guard<std::mutex> g(l.lock);
  if (l.inits <= 0 || device < 0 || device >= static_cast<int>(l.devices.size())) return Fail(ERROR_INVALID_PARAMETER);
  int& opened = l.opened[static_cast<size_t>(device)];
  if (opened <= 0) return Fail(ERROR_NOT_READY);
  if (--opened > 0) return 1;
  std::vector<std::shared_ptr<Channel>> left;
  for (auto& [h, c] : l.channels)
    if (c->device == device) left.push_back(c);
  for (auto& c : left) {
    ++l.misuse.leakedChannels;
    ChannelRelease(c);
  }
  return 1;
}

int qzGetDeviceInformation(int device, QzDeviceInfo* info) {
  Library& l = L();
  std::lock_guard<std::mutex> g(l.lock);
  if (!info) return Fail(ERROR_INVALID_PARAMETER);
  Card* card = DeviceCard(device);
  if (!card) return 0;
  std::memset(info, 0, sizeof *info);
  info->type = static_cast<uint16_t>(Bag(card, "device_type", kQzDeviceType4));
  const std::string& name = card->model();
  std::memcpy(info->name, name.data(), std::min(name.size(), sizeof info->name - 1));
  info->inputs = static_cast<uint16_t>(Connectors(card, true).size());
  info->outputs = static_cast<uint16_t>(Connectors(card, false).size());
  return 1;
}

int qzGetInputInformation(int device, uint16_t input, QzInputInfo* info) {
  Library& l = L();
  std::lock_guard<std::mutex> g(l.lock);
  if (!info) return Fail(ERROR_INVALID_PARAMETER);
  Card* card = DeviceCard(device);
  if (!card) return 0;
  if (input >= Connectors(card, true).size()) return Fail(ERROR_INVALID_PARAMETER);
  std::memset(info, 0, sizeof *info);
  info->embeddedAudio = InfoByte(card, true, input, 4, 1);
  info->digitalVideo = InfoByte(card, true, input, 6, 1);
  info->sd = InfoByte(card, true, input, 7, 1);
  info->hd720p = InfoByte(card, true, input, 11, 1);
  info->hd1080i = InfoByte(card, true, input, 12, 1);
  info->hd1080p = InfoByte(card, true, input, 13, 1);
  info->analogueAudio = InfoByte(card, true, input, 28, 0);
  info->digitalAudio = InfoByte(card, true, input, 30, 0);
  return 1;
}

int qzGetOutputInformation(int device, uint16_t output, QzOutputInfo* info) {
  Library& l = L();
  std::lock_guard<std::mutex> g(l.lock);
  if (!info) return Fail(ERROR_INVALID_PARAMETER);
  Card* card = DeviceCard(device);
  if (!card) return 0;
  if (output >= Connectors(card, false).size()) return Fail(ERROR_INVALID_PARAMETER);
  std::memset(info, 0, sizeof *info);
  info->sdi = InfoByte(card, false, output, 4, 1);
  info->analogue = InfoByte(card, false, output, 6, 0);
  info->sd = InfoByte(card, false, output, 7, 1);
  info->hd720p = InfoByte(card, false, output, 11, 1);
  info->hd1080i = InfoByte(card, false, output, 12, 1);
  info->hd1080p = InfoByte(card, false, output, 13, 1);
  info->analogueAudio = InfoByte(card, false, output, 28, 0);
  info->digitalAudio = InfoByte(card, false, output, 30, 0);
  return 1;
}

int qzGetVideoInputChannelSettings(int device, QzVideoChannelSettings* settings) {
  Library& l = L();
  std::lock_guard<std::mutex> g(l.lock);
  if (!settings) return Fail(ERROR_INVALID_PARAMETER);
  Card* card = DeviceCard(device);
  if (!card) return 0;
  if (Connectors(card, true).empty()) return Fail(ERROR_INVALID_PARAMETER);
  std::memset(settings, 0, sizeof *settings);
  settings->syncSource = 1;
  for (int32_t* rect : {settings->sourceRect, settings->targetRect}) rect[2] = 1920, rect[3] = 1080;
  settings->value48 = 1;
  settings->aspectX = 16;
  settings->aspectY = 9;
  settings->value84 = 92;
  settings->value92 = 0x800080;
  return 1;
}

QZCHANNEL qzInitVideoChannelForRead(int device, const QzVideoChannelSettings* settings) {
  Library& l = L();
  std::lock_guard<std::mutex> g(l.lock);
  if (!settings) return Fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<Channel> c = ChannelMake(device, kVideoRead, static_cast<int>(settings->input), settings, sizeof *settings);
  if (!c) return 0;
  c->raster = settings->standard ? RasterOfMask(settings->standard) : c->port->connector->DetectedRaster();
  if (settings->standard && !c->raster) return Fail(ERROR_INVALID_PARAMETER);
  if (c->raster) {
    c->rowBytes = c->raster->width * 2;
    c->frameBytes = static_cast<size_t>(c->rowBytes) * static_cast<size_t>(c->raster->height + LinesAbove(c->raster));
    if (c->Interlaced()) {
      if (!MemoryMake(*c, c->frameBytes)) return Fail(ERROR_NOT_ENOUGH_MEMORY);
      c->step = static_cast<uint32_t>(c->rowBytes);
    } else {
      c->step = static_cast<uint32_t>(PageRound(c->frameBytes));
      if (!MemoryMake(*c, 2 * static_cast<size_t>(c->step))) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
  }
  return ChannelAdd(c);
}

QZCHANNEL qzInitAudioChannelForRead(int device, const QzAudioChannelSettings* settings) {
  Library& l = L();
  std::lock_guard<std::mutex> g(l.lock);
  if (!settings) return Fail(ERROR_INVALID_PARAMETER);
  if (settings->sampleRate != 48000 || settings->bitsPerSample != 16 || settings->channels < 1 ||
      settings->channels > kCoreAudioChannels)
    return Fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<Channel> c = ChannelMake(device, kAudioRead, static_cast<int>(settings->input), settings, sizeof *settings);
  if (!c) return 0;
  c->channels = static_cast<int>(settings->channels);
  c->raster = c->port->video ? c->port->video->raster : c->port->connector->DetectedRaster();
  c->step = static_cast<uint32_t>(PageRound(static_cast<size_t>(kAudioReadCapacity) * static_cast<size_t>(c->channels) * 2));
  if (!MemoryMake(*c, 2 * static_cast<size_t>(c->step))) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  return ChannelAdd(c);
}

QZCHANNEL qzInitVideoChannelForWrite(int device, const QzVideoOutputSettings* settings) {
  Library& l = L();
  std::lock_guard<std::mutex> g(l.lock);
  if (!settings) return Fail(ERROR_INVALID_PARAMETER);
  const Raster* raster = RasterOfMask(settings->standard);
  if (!raster || (settings->pixelFormat != kQzPixelYuv422 && settings->pixelFormat != kQzPixelRgba))
    return Fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<Channel> c = ChannelMake(device, kVideoWrite, static_cast<int>(settings->output), settings, sizeof *settings);
  if (!c) return 0;
  c->raster = raster;
  c->pixelFormat = settings->pixelFormat;
  c->rowBytes = raster->width * (settings->pixelFormat == kQzPixelRgba ? 4 : 2);
  c->frameBytes = static_cast<size_t>(c->rowBytes) * static_cast<size_t>(raster->height);
  c->slots = static_cast<int>(std::clamp<int64_t>(Bag(c->card, "out" + std::to_string(c->index) + ".video_slots", 1), 1, 16));
  c->step = static_cast<uint32_t>(c->slots > 1 ? PageRound(c->frameBytes) : c->frameBytes);
  if (!MemoryMake(*c, static_cast<size_t>(c->step) * static_cast<size_t>(c->slots))) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  return ChannelAdd(c);
}

QZCHANNEL qzInitAudioChannelForWrite(int device, const QzAudioOutputSettings* settings) {
  Library& l = L();
  std::lock_guard<std::mutex> g(l.lock);
  if (!settings) return Fail(ERROR_INVALID_PARAMETER);
  const int pairs = __builtin_popcount(settings->stereoPairs & 0xFF);
  if (settings->sampleRate != 48000 || settings->bitsPerSample != 16 || pairs == 0) return Fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<Channel> c = ChannelMake(device, kAudioWrite, static_cast<int>(settings->output), settings, sizeof *settings);
  if (!c) return 0;
  c->channels = 2 * pairs;
  c->step = static_cast<uint32_t>(kAudioHalf * c->channels * 2);
  if (!MemoryMake(*c, 2 * static_cast<size_t>(c->step))) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  return ChannelAdd(c);
}

int qzGetMemory(QZCHANNEL channel, QzChannelMemory* memory) {
  Library& l = L();
  std::lock_guard<std::mutex> g(l.lock);
  std::shared_ptr<Channel> c = ChannelFind(channel);
  if (!c) return 0;
  if (!memory) return Fail(ERROR_INVALID_PARAMETER);
  if (!c->card->Present()) return Fail(ERROR_DEV_NOT_EXIST);
  if (!c->memory) return Fail(ERROR_NOT_READY);
  std::memset(memory, 0, sizeof *memory);
  memory->buffer = c->memory;
  memory->size = c->size;
  memory->step = c->step;
  memory->event0 = c->events[0];
  memory->event1 = c->events[1];
  if (c->kind == kVideoWrite) {
    memory->eventB = c->events[2];
    memory->slotStride = c->step;
  }
  if (c->kind == kVideoRead || c->kind == kAudioRead) memory->records = c->records.get();
  return 1;
}

int qzStart(QZCHANNEL channel) {
  Library& l = L();
  std::lock_guard<std::mutex> g(l.lock);
  std::shared_ptr<Channel> c = ChannelFind(channel);
  if (!c) return 0;
  if (!c->card->Present()) return Fail(ERROR_DEV_NOT_EXIST);
  if (c->started) return 1;
  if (!c->memory) return Fail(ERROR_NOT_READY);
  {
    std::lock_guard<std::mutex> pg(c->port->lock);
    c->started = true;
  }
  const DWORD error = PortStart(*c->port);
  if (error != ERROR_SUCCESS) {
    {
      std::lock_guard<std::mutex> pg(c->port->lock);
      c->started = false;
    }
    if (!PortDriven(*c->port)) PortStop(*c->port);
    return Fail(error);
  }
  return 1;
}

int qzStop(QZCHANNEL channel) {
  Library& l = L();
  std::lock_guard<std::mutex> g(l.lock);
  std::shared_ptr<Channel> c = ChannelFind(channel);
  if (!c) return 0;
  if (!c->started) return 1;
  {
    std::lock_guard<std::mutex> pg(c->port->lock);
    c->started = false;
  }
  if (!PortDriven(*c->port)) PortStop(*c->port);
  return 1;
}

int qzReleaseChannel(QZCHANNEL channel) {
  if (!channel) return 0;
  Library& l = L();
  std::lock_guard<std::mutex> g(l.lock);
  std::shared_ptr<Channel> c = ChannelFind(channel);
  if (!c) return 0;
  ChannelRelease(c);
  return 1;
}

int qzGetChannelStatus(QZCHANNEL channel, QzChannelStatus* status) {
  Library& l = L();
  std::lock_guard<std::mutex> g(l.lock);
  std::shared_ptr<Channel> c = ChannelFind(channel);
  if (!c) return 0;
  if (!status) return Fail(ERROR_INVALID_PARAMETER);
  if (!c->card->Present()) return Fail(ERROR_DEV_NOT_EXIST);
  std::memset(status, 0, sizeof *status);
  if (c->kind == kVideoRead || c->kind == kAudioRead) {
    status->standard = MaskOfRaster(c->port->connector->DetectedRaster());
    status->audioPacing = static_cast<uint8_t>(Bag(c->card, "in" + std::to_string(c->index) + ".audio_pacing", 0) != 0);
  } else {
    std::lock_guard<std::mutex> pg(c->port->lock);
    status->standard = c->raster ? MaskOfRaster(c->raster) : 0;
    status->slot = static_cast<uint32_t>(Bag(c->card, "out" + std::to_string(c->index) + ".status_slot", c->port->fillSlot));
  }
  return 1;
}

// --- what tests see --------------------------------------------------------------------------

bool QzSimSettingsGet(int device, int kind, int index, void* record, size_t bytes) {
  Library& l = L();
  std::lock_guard<std::mutex> g(l.lock);
  auto it = l.lastSettings.find({device, kind, index});
  if (it == l.lastSettings.end() || !record) return false;
  std::memcpy(record, it->second.data(), std::min(bytes, it->second.size()));
  return true;
}

bool QzSimCountersGet(int device, int kind, int index, QzSimCounters* counters) {
  Library& l = L();
  std::lock_guard<std::mutex> g(l.lock);
  if (!counters || device < 0 || device >= static_cast<int>(l.devices.size())) return false;
  const std::vector<Connector*> connectors = Connectors(l.devices[static_cast<size_t>(device)], kind < kVideoWrite);
  if (index < 0 || index >= static_cast<int>(connectors.size())) return false;
  Connector* connector = connectors[static_cast<size_t>(index)];
  auto kept = l.counters.find({device, connector});
  if (kept == l.counters.end()) {
    *counters = QzSimCounters{};
    return true;
  }
  auto port = l.ports.find(connector);
  std::unique_lock<std::mutex> pg;
  if (port != l.ports.end()) pg = std::unique_lock<std::mutex>(port->second->lock);
  *counters = kept->second;
  return true;
}

QzSimMisuse QzSimMisuseGet() {
  Library& l = L();
  std::lock_guard<std::mutex> g(l.lock);
  return l.misuse;
}
