// The Bluefish444 card library over the simulated card core.
#include "bluefish/bfc.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "simcard/anc.h"
#include "simcard/audio.h"
#include "simcard/process.h"
#include "simcard/raster.h"
#include "simcard/rig.h"
#include "simcard/timecode.h"

namespace {

using simcard::Card;
using simcard::Connector;
using simcard::Raster;
using simcard::Slot;

// --- video modes -----------------------------------------------------------------------

struct ModeRow {
  uint32_t mode;
  int format;  // the raster the card runs the mode on (the engine's format number)
  const char* name;
};
// The modes a card reports for a signal come first for their raster; the
// segmented-frame modes (1042-1046, 1057-1059) run as their progressive
// pictures and are never reported.
constexpr ModeRow kModes[] = {
    {1027, 4, "PAL"},           {1028, 1, "NTSC"},         {1036, 6, "720p50"},      {1037, 7, "720p59.94"},
    {1038, 8, "720p60"},        {1039, 14, "1080i50"},     {1040, 15, "1080i59.94"}, {1041, 16, "1080i60"},
    {1047, 9, "1080p23.98"},    {1048, 10, "1080p24"},     {1049, 11, "1080p25"},    {1050, 12, "1080p29.97"},
    {1051, 13, "1080p30"},      {1042, 9, "1080PsF23.98"}, {1043, 10, "1080PsF24"},  {1044, 11, "1080PsF25"},
    {1045, 12, "1080PsF29.97"}, {1046, 13, "1080PsF30"},   {1054, 17, "1080p50"},    {1055, 18, "1080p59.94"},
    {1056, 19, "1080p60"},      {1062, 25, "2K23.98"},     {1063, 26, "2K24"},       {1064, 27, "2K25"},
    {1057, 25, "2KPsF23.98"},   {1058, 26, "2KPsF24"},     {1059, 27, "2KPsF25"},    {1069, 32, "2K50"},
    {1070, 33, "2K59.94"},      {1071, 34, "2K60"},        {1074, 46, "UHD23.98"},   {1075, 47, "UHD24"},
    {1076, 48, "UHD25"},        {1077, 49, "UHD29.97"},    {1078, 50, "UHD30"},      {1081, 58, "UHD50"},
    {1082, 59, "UHD59.94"},     {1083, 60, "UHD60"},       {1084, 51, "4K23.98"},    {1085, 52, "4K24"},
    {1086, 53, "4K25"},         {1087, 54, "4K29.97"},     {1088, 55, "4K30"},       {1091, 66, "4K50"},
    {1092, 67, "4K59.94"},      {1093, 68, "4K60"}};
constexpr uint32_t kVancLines = 20;
constexpr uint32_t kMultiLinkModesFrom = 1074;

const ModeRow* ModeFind(uint32_t mode) {
  for (const ModeRow& r : kModes)
    if (r.mode == mode) return &r;
  return nullptr;
}
const Raster* ModeRaster(uint32_t mode) {
  const ModeRow* r = ModeFind(mode);
  return r ? simcard::RasterFind(r->format) : nullptr;
}
// The mode of a signal's raster (1024 when the card has none for it).
uint32_t RasterMode(const Raster* raster) {
  if (!raster) return kBfcModeInvalid;
  int format = raster->format;
  if (format == 3) format = 1;
  if (format == 5) format = 4;
  if (format >= 43 && format <= 45) format += 5;  // UHD interlaced: the UHD frame-rate modes
  for (const ModeRow& r : kModes)
    if (r.format == format) return r.mode;
  return kBfcModeInvalid;
}

int RowBytesV210(uint32_t width) { return static_cast<int>((width + 47) / 48 * 128); }

// --- handles -----------------------------------------------------------------------------

struct Sync {
  bool done = false;
};

// One frame store of the frame-store engine: the output buffer its
// transfers go into until it is shown.
struct OutputState {
  Connector* connector = nullptr;
  bool running = false;
  bool stopped = false;  // bfcVideoPlaybackStop until the output is set up again
  bool fifoPlaying = false;
  const Raster* raster = nullptr;
  uint32_t memoryFormat = kBfcMemoryCbYCrY;
  uint32_t engine = 4;
  std::map<uint32_t, Slot*> allocated;  // FIFO buffers handed out
  Slot* stores[4] = {};                 // frame stores written since last shown
  int64_t baseRepeated = 0;
  int64_t baseSent = 0;
  int64_t baseSubmitted = 0;
};

struct InputState {
  Connector* connector = nullptr;
  bool running = false;
  bool capturing = false;
  const Raster* raster = nullptr;
  uint32_t memoryFormat = kBfcMemoryCbYCrY;
  Slot* current = nullptr;  // the buffer of the last frame information
  int64_t baseFilled = 0;
  int64_t baseLost = 0;
};

struct Handle {
  std::mutex lock;  // guards what follows; never held across a card wait
  std::shared_ptr<simcard::Rig> rig;
  Card* card = nullptr;
  int cardNumber = 0;
  int outputId = -1;     // property 44
  int inputNumber = -1;  // property 45
  bool multiLinkOutput = false, multiLinkInput = false;
  BfcMultiLink multiLink{};
  InputState in;
  OutputState out;
  uint32_t uniqueId = 0;
  std::map<Sync*, std::unique_ptr<Sync>> syncs;
};

class Handles {
 public:
  static Handles& Instance() {
    static Handles* h = new Handles();  // never destroyed: calls may come at exit
    return *h;
  }
  BfcHandle Add(std::shared_ptr<Handle> h) {
    std::lock_guard<std::mutex> g(lock_);
    next_ += 16;
    table_[next_] = std::move(h);
    return reinterpret_cast<BfcHandle>(next_);
  }
  std::shared_ptr<Handle> Find(BfcHandle h) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = table_.find(reinterpret_cast<uintptr_t>(h));
    return it == table_.end() ? nullptr : it->second;
  }
  std::shared_ptr<Handle> Take(BfcHandle h) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = table_.find(reinterpret_cast<uintptr_t>(h));
    if (it == table_.end()) return nullptr;
    std::shared_ptr<Handle> object = std::move(it->second);
    table_.erase(it);
    return object;
  }
  // Blocks of bfAlloc by address.
  void BlockAdd(void* p, size_t bytes) {
    std::lock_guard<std::mutex> g(lock_);
    blocks_[reinterpret_cast<uintptr_t>(p)] = bytes;
  }
  bool BlockRemove(void* p) {
    std::lock_guard<std::mutex> g(lock_);
    return blocks_.erase(reinterpret_cast<uintptr_t>(p)) > 0;
  }
  // The block holding `p`: its start and size.
  bool BlockOf(const void* p, uint8_t** start, size_t* bytes) {
    std::lock_guard<std::mutex> g(lock_);
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    auto it = blocks_.upper_bound(a);
    if (it == blocks_.begin()) return false;
    --it;
    if (a >= it->first + it->second) return false;
    *start = reinterpret_cast<uint8_t*>(it->first);
    *bytes = it->second;
    return true;
  }

 private:
  std::mutex lock_;
  uintptr_t next_ = 0x20000;
  std::map<uintptr_t, std::shared_ptr<Handle>> table_;
  std::map<uintptr_t, size_t> blocks_;
};

Handles& H() { return Handles::Instance(); }

std::vector<Card*> Cards(const std::shared_ptr<simcard::Rig>& rig) {
  std::vector<Card*> out;
  if (rig)
    for (Card* c : rig->Cards())
      if (c->vendor() == "bluefish") out.push_back(c);
  return out;
}

int64_t BagGet(Card* card, const std::string& key, int64_t fallback) {
  int64_t v = 0;
  return card->PropertyGet(key, &v) ? v : fallback;
}

// Input numbers and output channel ids of connectors in0..in7, out0..out7.
constexpr uint32_t kInputNumbers[8] = {2, 3, 4, 5, 12, 13, 14, 15};
constexpr uint32_t kOutputIds[8] = {0, 1, 6, 7, 8, 9, 10, 11};

int ChannelOfNumber(const uint32_t (&table)[8], uint32_t value) {
  for (int i = 0; i < 8; ++i)
    if (table[i] == value) return i;
  return -1;
}

int ConnectorCount(Card* card, const char* prefix) {
  int n = 0;
  for (int i = 0; i < 8; ++i)
    if (card->FindConnector(prefix + std::to_string(i))) n = i + 1;
  return n;
}

// Properties kept per channel as well ("out0.139"), so tests read each
// channel's set-up.
bool OutputScoped(int p) {
  return p == 0 || p == 2 || p == 6 || p == 8 || p == 41 || p == 47 || p == 56 || p == 74 || p == 134 || p == 139;
}
bool InputScoped(int p) { return p == 33 || p == 34 || p == 37 || p == 57 || p == 137; }

bool GenlockCodeKnown(uint32_t v) {
  static const uint32_t kCodes[] = {0, 0x20000, 0x10000, 0x1000000, 0x1100000, 0x40000, 0x80000, 0x100000, 0x200000};
  return std::find(std::begin(kCodes), std::end(kCodes), v) != std::end(kCodes);
}

simcard::Packing PackingOf(uint32_t memoryFormat) {
  switch (memoryFormat) {
    case kBfcMemoryV210: return simcard::Packing::V210;
    case kBfcMemoryBgra:
    case kBfcMemoryBgr: return simcard::Packing::BGRA;
    default: return simcard::Packing::UYVY;
  }
}

int64_t PeriodMs(const Raster* r) { return r ? std::max<int64_t>(1, r->FrameNs(1) / 1000000) : 40; }

Connector* InputConnector(Handle& h) {
  const int i = ChannelOfNumber(kInputNumbers, static_cast<uint32_t>(h.inputNumber));
  return i < 0 ? nullptr : h.card->FindConnector("in" + std::to_string(i));
}
Connector* OutputConnector(Handle& h) {
  const int i = ChannelOfNumber(kOutputIds, static_cast<uint32_t>(h.outputId));
  return i < 0 ? nullptr : h.card->FindConnector("out" + std::to_string(i));
}

std::string ScopedKey(Connector* c, int property) { return c->name() + "." + std::to_string(property); }

// --- the input -------------------------------------------------------------------------

// Gives the buffer of the last frame information back (lock held).
void InputCurrentRelease(InputState& in) {
  if (in.current && in.connector) in.connector->Unlock(in.current);
  in.current = nullptr;
}

void InputStop(InputState& in) {
  InputCurrentRelease(in);
  if (in.connector && in.running) in.connector->Stop();
  in.running = false;
  in.capturing = false;
}

// Runs the selected input on the standard at it (the last one, or PAL,
// without a signal), restarting it when the signal changed its standard
// (lock held). False when there is no input or it cannot run.
bool InputEnsure(Handle& h) {
  Connector* c = InputConnector(h);
  if (!c) return false;
  if (h.in.connector != c) {
    InputStop(h.in);
    h.in.connector = c;
  }
  const Raster* detected = c->DetectedRaster();
  if (h.in.running && (!detected || detected == h.in.raster) && c->Running()) return true;
  InputCurrentRelease(h.in);
  if (h.in.running) c->Stop();
  h.in.running = false;
  simcard::ChannelConfig config;
  config.raster = detected ? detected : h.in.raster ? h.in.raster : simcard::RasterFind(4);
  config.packing = PackingOf(h.in.memoryFormat);
  config.slots = 4;
  config.audioChannels = 16;
  config.audioBits = 24;
  config.depth = h.rig->depth();
  config.strictPoison = BagGet(h.card, "strict_poison", 0) != 0;
  if (c->Start(config) != simcard::Result::Ok) return false;
  h.in.running = true;
  h.in.raster = config.raster;
  return true;
}

// --- the output ------------------------------------------------------------------------

void OutputStop(OutputState& out) {
  if (out.connector) {
    for (auto& [id, slot] : out.allocated) out.connector->Release(slot);
    for (Slot*& s : out.stores)
      if (s) out.connector->Release(s), s = nullptr;
    if (out.running) out.connector->Stop();
  }
  out.allocated.clear();
  out.running = false;
  out.fifoPlaying = false;
}

// Runs the selected output with the mode (139) and memory format (6) set
// up, unless stopped (lock held).
bool OutputEnsure(Handle& h) {
  Connector* c = OutputConnector(h);
  if (!c) return false;
  if (h.out.connector != c) {
    OutputStop(h.out);
    h.out.connector = c;
  }
  if (h.out.running && c->Running()) return true;
  if (h.out.stopped) return false;
  const int64_t mode = BagGet(h.card, ScopedKey(c, kBfcPropertyOutputMode), BagGet(h.card, "139", kBfcModeHd1080i50));
  const Raster* raster = ModeRaster(static_cast<uint32_t>(mode));
  if (!raster) return false;
  simcard::ChannelConfig config;
  config.raster = raster;
  config.packing = PackingOf(h.out.memoryFormat);
  config.slots = 8;
  config.audioChannels = 16;
  config.audioBits = 16;
  config.depth = h.rig->depth();
  config.strictPoison = BagGet(h.card, "strict_poison", 0) != 0;
  if (c->Start(config) != simcard::Result::Ok) return false;
  const simcard::Counters k = c->counters();
  h.out.running = true;
  h.out.raster = raster;
  h.out.baseRepeated = k.repeated;
  h.out.baseSent = k.sent;
  h.out.baseSubmitted = k.submitted;
  return true;
}

// An output set-up changed: the next use runs the output with it.
void OutputRearm(Handle& h) {
  if (h.out.running) OutputStop(h.out);
  h.out.stopped = false;
}

int CardCheck(Handle& h) {
  if (!h.card) return kBfcErrorNotAttached;
  if (!h.card->Present()) return kBfcErrorGone;
  return kBfcOk;
}

int FromResult(simcard::Result r) {
  switch (r) {
    case simcard::Result::Ok: return kBfcOk;
    case simcard::Result::Timeout: return kBfcErrorTimeout;
    case simcard::Result::Gone: return kBfcErrorGone;
    default: return kBfcErrorRefused;
  }
}

// --- VANC --------------------------------------------------------------------------------

// A VANC buffer seen as the stream of samples a card's VANC reader takes:
// every sample (SD) or the luma samples of v210 word pairs (HD).
struct VancStream {
  uint32_t* words;
  size_t wordCount;
  bool sd;
  size_t Size() const { return sd ? wordCount * 3 : wordCount / 2 * 3; }
  uint32_t* WordOf(size_t s, int* shift) const {
    if (sd) {
      *shift = static_cast<int>(s % 3) * 10;
      return words + s / 3;
    }
    const size_t pair = s / 3, k = s % 3;
    *shift = k == 0 ? 10 : k == 1 ? 0 : 20;
    return words + pair * 2 + (k == 0 ? 0 : 1);
  }
  // Every sample of the stream in order (the layout of WordOf, a word or a
  // word pair at a time).
  std::vector<uint16_t> Samples() const {
    std::vector<uint16_t> out(Size());
    uint16_t* o = out.data();
    if (sd) {
      for (size_t i = 0; i < wordCount; ++i, o += 3) {
        const uint32_t w = words[i];
        o[0] = w & 0x3FF, o[1] = (w >> 10) & 0x3FF, o[2] = (w >> 20) & 0x3FF;
      }
    } else {
      for (size_t i = 0; i + 1 < wordCount; i += 2, o += 3) {
        const uint32_t w0 = words[i], w1 = words[i + 1];
        o[0] = (w0 >> 10) & 0x3FF, o[1] = w1 & 0x3FF, o[2] = (w1 >> 20) & 0x3FF;
      }
    }
    return out;
  }
  void Put(size_t s, uint16_t v) const {
    int shift = 0;
    uint32_t* w = WordOf(s, &shift);
    *w = (*w & ~(0x3FFu << shift)) | (static_cast<uint32_t>(v & 0x3FF) << shift);
  }
};

// Blank: luma 0x040, chroma 0x200 (v210 order Cb Y Cr Y).
void VancBlank(uint32_t* words, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // Sample order within the 4-word group: Cb Y Cr | Y Cb Y | Cr Y Cb | Y Cr Y.
    static const uint32_t kGroup[4] = {0x200u | 0x040u << 10 | 0x200u << 20, 0x040u | 0x200u << 10 | 0x040u << 20,
                                       0x200u | 0x040u << 10 | 0x200u << 20, 0x040u | 0x200u << 10 | 0x040u << 20};
    words[i] = kGroup[i % 4];
  }
}

// The line a packet at line index g of the stream travels on, and back.
int VancLineOf(int g, const Raster& r) {
  if (r.sd) return (g - 1) / 2 + 3;
  if (r.Interlaced()) return g / 2 + 7;
  return g + 8;
}
int VancIndexOf(int line, const Raster& r) {
  if (r.sd) return 2 * line - 5;
  if (r.Interlaced()) return 2 * (line - 7);
  return line - 8;
}

uint32_t VancWidth(const Raster& r) { return static_cast<uint32_t>(r.width); }

// Lays a slot's packets out as the card's VANC (every packet of a line one
// after another from the line's first sample; packets on lines the buffer
// does not hold are not carried).
void VancWrite(const Slot& slot, const Raster& r, uint32_t* words, size_t wordCount) {
  VancBlank(words, wordCount);
  const VancStream stream{words, wordCount, r.sd};
  const size_t width = VancWidth(r);
  std::map<int, size_t> used;
  for (const simcard::AncPacket& p : slot.anc) {
    const int g = VancIndexOf(p.line, r);
    if (g < 0) continue;
    std::vector<uint16_t> w = simcard::AncWords(p);
    if (!p.checksumOk && !w.empty()) w.back() ^= 0x001;  // a damaged packet keeps a wrong checksum
    const size_t start = static_cast<size_t>(g) * width + used[g];
    if (used[g] + w.size() > width || start + w.size() > stream.Size()) continue;
    for (size_t i = 0; i < w.size(); ++i) stream.Put(start + i, w[i]);
    used[g] += w.size();
  }
}

// The packets of a VANC buffer as a receiver reads them (parity and
// checksum judged on the 10-bit words).
std::vector<simcard::AncPacket> VancRead(const uint32_t* words, size_t wordCount, const Raster& r) {
  std::vector<simcard::AncPacket> packets;
  const VancStream stream{const_cast<uint32_t*>(words), wordCount, r.sd};
  const size_t n = stream.Size(), width = VancWidth(r);
  const std::vector<uint16_t> samples = stream.Samples();
  for (size_t s = 0; s + 7 <= n; ++s) {
    // A packet starts with the flag 0x000 0x3FF 0x3FF.
    if (samples[s] != 0 || samples[s + 1] != 0x3FF || samples[s + 2] != 0x3FF) continue;
    simcard::AncPacket p;
    size_t used = 0;
    if (!simcard::AncParse(samples.data() + s, n - s, &p, &used)) continue;
    p.line = VancLineOf(static_cast<int>(s / width), r);
    packets.push_back(std::move(p));
    s += used - 1;
  }
  return packets;
}

// --- HANC ----------------------------------------------------------------------------------

// The card's HANC buffer: "HANC", channels, samples per channel, 0, the four
// timecode words (RP188 VITC, RP188 LTC, SD VITC, external LTC), then the
// samples from byte 64, interleaved, 32-bit with 24 significant bits.
constexpr uint32_t kHancMagic = 0x434E4148;
constexpr size_t kHancHeader = 64;
constexpr uint32_t kHancMaxChannels = 16;

struct HancHeader {
  uint32_t magic;
  uint32_t channels;
  uint32_t samples;
  uint32_t reserved;
  uint64_t timecode[4];
};

void HancWrite(const Slot& slot, const Raster& r, int channels, int bits, uint8_t* hanc, size_t bytes) {
  if (bytes < kHancHeader) return;
  std::memset(hanc, 0, kHancHeader);
  HancHeader head{};
  head.magic = kHancMagic;
  head.channels = kHancMaxChannels;
  const size_t room = (bytes - kHancHeader) / (kHancMaxChannels * 4);
  head.samples = static_cast<uint32_t>(std::min<size_t>(static_cast<size_t>(slot.audioSamples), room));
  for (const simcard::AncPacket& p : slot.anc) {
    simcard::Timecode tc;
    int kind = -1;
    if (!simcard::AtcRead(p, &tc, &kind)) continue;
    const uint64_t w = simcard::TimecodeToSt12Word(tc);
    if (kind == 0) head.timecode[1] = w;
    else head.timecode[r.sd ? 2 : 0] = w;
  }
  if (!head.timecode[0] && !head.timecode[1] && !head.timecode[2] && !(slot.tc.flags & simcard::kTimecodeInvalid) &&
      (slot.tc.hours | slot.tc.minutes | slot.tc.seconds | slot.tc.frames))
    head.timecode[1] = simcard::TimecodeToSt12Word(slot.tc);
  std::memcpy(hanc, &head, sizeof head);
  int32_t* out = reinterpret_cast<int32_t*>(hanc + kHancHeader);
  const int bytesPer = bits == 16 ? 2 : bits == 24 ? 3 : 4;
  for (uint32_t i = 0; i < head.samples; ++i)
    for (uint32_t ch = 0; ch < kHancMaxChannels; ++ch) {
      int32_t v24 = 0;
      if (static_cast<int>(ch) < channels) {
        const uint8_t* p = slot.audio + (static_cast<size_t>(i) * static_cast<size_t>(channels) + ch) * bytesPer;
        if (bits == 16) v24 = static_cast<int32_t>(static_cast<int16_t>(p[0] | p[1] << 8)) * 256;
        else if (bits == 24) v24 = static_cast<int32_t>(static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) << 8) >> 8;
        else std::memcpy(&v24, p, 4), v24 >>= 8;
      }
      const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(v24) << 8);
      std::memcpy(out++, &v, 4);
    }
}

bool HancHeaderRead(const uint8_t* hanc, size_t bytes, HancHeader* head) {
  if (bytes < kHancHeader) return false;
  std::memcpy(head, hanc, sizeof *head);
  if (head->magic != kHancMagic || head->channels > kHancMaxChannels) return false;
  const size_t room = (bytes - kHancHeader) / (std::max<uint32_t>(head->channels, 1) * 4);
  head->samples = static_cast<uint32_t>(std::min<size_t>(head->samples, room));
  return true;
}

// A written HANC buffer into an output buffer: the samples (16-bit slot
// audio) and the timecode (the frame's, and as ancillary timecode).
void HancToSlot(const uint8_t* hanc, size_t bytes, Slot& slot, const simcard::ChannelConfig& config) {
  slot.anc.erase(std::remove_if(slot.anc.begin(), slot.anc.end(),
                                [](const simcard::AncPacket& p) { return p.did == 0x60 && p.sdid == 0x60; }),
                 slot.anc.end());
  HancHeader head{};
  if (!HancHeaderRead(hanc, bytes, &head)) {
    slot.audioSamples = 0;
    slot.tc = simcard::Timecode{};
    slot.tc.flags = simcard::kTimecodeInvalid;
    return;
  }
  // (Outputs run 16 channels of 16 bits.)
  const int channels = std::min<int>(config.audioChannels, static_cast<int>(kHancMaxChannels));
  const size_t capacity = channels > 0 ? slot.audioCapacity / (static_cast<size_t>(channels) * 2) : 0;
  const uint32_t samples = static_cast<uint32_t>(std::min<size_t>(head.samples, capacity));
  // The channels the HANC carries take their samples' upper 16 bits; the
  // connector's others are silent.
  const size_t carried = std::min<size_t>(head.channels, static_cast<size_t>(channels));
  const uint8_t* in = hanc + kHancHeader;
  for (uint32_t i = 0; i < samples; ++i) {
    const uint8_t* row = in + static_cast<size_t>(i) * head.channels * 4;
    int16_t out[kHancMaxChannels] = {};
    for (size_t ch = 0; ch < carried; ++ch) {
      int32_t v;
      std::memcpy(&v, row + ch * 4, 4);
      out[ch] = static_cast<int16_t>(v >> 16);
    }
    std::memcpy(slot.audio + static_cast<size_t>(i) * channels * 2, out, static_cast<size_t>(channels) * 2);
  }
  slot.audioSamples = static_cast<int>(samples);
  const uint64_t vitc = head.timecode[0] ? head.timecode[0] : head.timecode[2];
  slot.tc = simcard::TimecodeFromSt12Word(head.timecode[1] ? head.timecode[1] : vitc);
  slot.anc.push_back(simcard::AtcPacket(9, simcard::TimecodeFromSt12Word(head.timecode[1]), 0));
  if (vitc) slot.anc.push_back(simcard::AtcPacket(9, simcard::TimecodeFromSt12Word(vitc), 1));
}

// --- pictures ------------------------------------------------------------------------------

// Bytes of one frame of a raster in a memory format.
size_t FrameBytes(const Raster& r, uint32_t memoryFormat) {
  const size_t h = static_cast<size_t>(r.height), w = static_cast<size_t>(r.width);
  switch (memoryFormat) {
    case kBfcMemoryV210: return static_cast<size_t>(RowBytesV210(static_cast<uint32_t>(r.width))) * h;
    case kBfcMemoryBgra: return w * 4 * h;
    case kBfcMemoryBgr: return w * 3 * h;
    case kBfcMemoryCbYCrY: return w * 2 * h;
    default: return 0;
  }
}

// BGRA rows <-> BGR rows (the card's 24-bit memory format).
void BgraToBgr(const uint8_t* src, uint8_t* dst, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i)
    dst[3 * i] = src[4 * i], dst[3 * i + 1] = src[4 * i + 1], dst[3 * i + 2] = src[4 * i + 2];
}
void BgrToBgra(const uint8_t* src, uint8_t* dst, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i)
    dst[4 * i] = src[3 * i], dst[4 * i + 1] = src[3 * i + 1], dst[4 * i + 2] = src[3 * i + 2], dst[4 * i + 3] = 255;
}

// Every Nth transfer into an output the card refuses when its bag says so
// ("dma_write_fail_every").
bool WriteRefused(Handle& h) {
  const int64_t every = BagGet(h.card, "dma_write_fail_every", 0);
  if (every <= 0) return false;
  const int64_t n = BagGet(h.card, "dma_writes", 0) + 1;
  h.card->PropertySet("dma_writes", n);
  return n % every == 0;
}

void SyncMark(Handle& h, BfcSync sync, bool ok) {
  auto it = h.syncs.find(static_cast<Sync*>(sync));
  if (it != h.syncs.end()) it->second->done = ok;
}

}  // namespace

// --- handles and cards ----------------------------------------------------------------------

BfcHandle bfcFactory() {
  auto h = std::make_shared<Handle>();
  return H().Add(std::move(h));
}

void bfcDestroy(BfcHandle handle) {
  std::shared_ptr<Handle> h = H().Take(handle);
  if (!h) return;
  std::lock_guard<std::mutex> g(h->lock);
  InputStop(h->in);
  OutputStop(h->out);
}

int bfcEnumerate(BfcHandle handle, int& cards) {
  if (!H().Find(handle)) return kBfcErrorHandle;
  cards = static_cast<int>(Cards(simcard::ProcessRig()).size());
  return kBfcOk;
}

int bfcAttach(BfcHandle handle, int cardNumber) {
  std::shared_ptr<Handle> h = H().Find(handle);
  if (!h) return kBfcErrorHandle;
  std::shared_ptr<simcard::Rig> rig = simcard::ProcessRig();
  std::vector<Card*> cards = Cards(rig);
  if (cardNumber < 1 || cardNumber > static_cast<int>(cards.size())) return kBfcErrorArgument;
  Card* card = cards[static_cast<size_t>(cardNumber - 1)];
  if (!card->Present()) return kBfcErrorGone;
  std::lock_guard<std::mutex> g(h->lock);
  InputStop(h->in);
  OutputStop(h->out);
  h->in = InputState{};
  h->out = OutputState{};
  h->rig = rig;
  h->card = card;
  h->cardNumber = cardNumber;
  h->outputId = h->inputNumber = -1;
  h->multiLinkInput = h->multiLinkOutput = false;
  return kBfcOk;
}

int bfcDetach(BfcHandle handle) {
  std::shared_ptr<Handle> h = H().Find(handle);
  if (!h) return kBfcErrorHandle;
  std::lock_guard<std::mutex> g(h->lock);
  if (!h->card) return kBfcErrorNotAttached;
  InputStop(h->in);
  OutputStop(h->out);
  h->in = InputState{};
  h->out = OutputState{};
  h->card = nullptr;
  h->rig.reset();
  return kBfcOk;
}

int bfcQueryCardType(BfcHandle handle, int& cardType, int cardNumber) {
  if (!H().Find(handle)) return kBfcErrorHandle;
  std::vector<Card*> cards = Cards(simcard::ProcessRig());
  if (cardNumber < 1 || cardNumber > static_cast<int>(cards.size())) return kBfcErrorArgument;
  cardType = static_cast<int>(BagGet(cards[static_cast<size_t>(cardNumber - 1)], "card_type", 0));
  return kBfcOk;
}

const char16_t* bfcUtilsGetWStringForCardType(int cardType) {
  // The names live as long as the process (a card type keeps its name).
  static std::mutex lock;
  static auto* names = new std::map<std::string, std::u16string>();
  for (Card* c : Cards(simcard::ProcessRig())) {
    if (BagGet(c, "card_type", 0) != cardType) continue;
    std::lock_guard<std::mutex> g(lock);
    std::u16string& name = (*names)[c->model()];
    if (name.empty()) name.assign(c->model().begin(), c->model().end());
    return name.c_str();
  }
  return u"Unknown";
}

int bfcGetCardSerialNumber(BfcHandle handle, char* buffer, uint32_t bytes) {
  std::shared_ptr<Handle> h = H().Find(handle);
  if (!h || !buffer) return kBfcErrorHandle;
  std::lock_guard<std::mutex> g(h->lock);
  if (int e = CardCheck(*h)) return e;
  if (BagGet(h->card, "serial_readable", 1) == 0) return kBfcErrorRefused;
  const std::string& serial = h->card->serial();
  if (bytes == 0 || serial.size() + 1 > bytes) return kBfcErrorBuffer;
  std::memcpy(buffer, serial.c_str(), serial.size() + 1);
  return kBfcOk;
}

int bfcQueryCardProperty32(BfcHandle handle, int property, uint32_t& value) {
  std::shared_ptr<Handle> h = H().Find(handle);
  if (!h) return kBfcErrorHandle;
  std::lock_guard<std::mutex> g(h->lock);
  if (int e = CardCheck(*h)) return e;
  Card* card = h->card;
  const std::string key = std::to_string(property);
  int64_t v = 0;
  // The card's own readings, unless the rig's bag names the value.
  if (property == kBfcPropertyChannels && !card->PropertyGet(key, &v)) {
    value = static_cast<uint32_t>(ConnectorCount(card, "in") << 4 | ConnectorCount(card, "out"));
    return kBfcOk;
  }
  if (property == kBfcPropertyInputMode && !card->PropertyGet(key, &v)) {
    Connector* c = InputConnector(*h);
    value = c ? RasterMode(c->DetectedRaster()) : kBfcModeInvalid;
    return kBfcOk;
  }
  if (property == kBfcPropertyModePlayable) {
    const ModeRow* row = ModeFind(value);
    value = row && OutputConnector(*h) && (value < kMultiLinkModesFrom || h->multiLinkOutput) ? 1 : 0;
    return kBfcOk;
  }
  if (property == kBfcPropertyQueueFill) {
    Connector* c = h->out.running ? h->out.connector : nullptr;
    if (!c) return value = 0, kBfcOk;
    const simcard::Counters k = c->counters();
    const int64_t queued =
        (k.submitted - h->out.baseSubmitted) - ((k.sent - k.repeated) - (h->out.baseSent - h->out.baseRepeated));
    value = static_cast<uint32_t>(std::max<int64_t>(0, queued));
    return kBfcOk;
  }
  if (property == kBfcPropertyOutputChannel) return value = static_cast<uint32_t>(h->outputId), kBfcOk;
  if (property == kBfcPropertyInput) return value = static_cast<uint32_t>(h->inputNumber), kBfcOk;
  Connector* scope = OutputScoped(property)  ? OutputConnector(*h)
                     : InputScoped(property) ? InputConnector(*h)
                                             : nullptr;
  if (scope && card->PropertyGet(ScopedKey(scope, property), &v)) return value = static_cast<uint32_t>(v), kBfcOk;
  if (card->PropertyGet(key, &v)) return value = static_cast<uint32_t>(v), kBfcOk;
  value = property == kBfcPropertyGenlock ? 0x80000 : 0;
  return kBfcOk;
}

int bfcSetCardProperty32(BfcHandle handle, int property, uint32_t value) {
  std::shared_ptr<Handle> h = H().Find(handle);
  if (!h) return kBfcErrorHandle;
  std::lock_guard<std::mutex> g(h->lock);
  if (int e = CardCheck(*h)) return e;
  Card* card = h->card;
  switch (property) {
    case kBfcPropertyQueueFill:
    case 95:
    case kBfcPropertyChannels:
    case kBfcPropertyInputMode:
    case kBfcPropertyModePlayable: return kBfcErrorRefused;  // readings
    case kBfcPropertyOutputChannel: {
      const int i = ChannelOfNumber(kOutputIds, value);
      if (i < 0 || !card->FindConnector("out" + std::to_string(i))) return kBfcErrorRefused;
      if (h->outputId != static_cast<int>(value)) OutputStop(h->out), h->multiLinkOutput = false;
      h->outputId = static_cast<int>(value);
      break;
    }
    case kBfcPropertyInput: {
      const int i = ChannelOfNumber(kInputNumbers, value);
      if (i < 0 || !card->FindConnector("in" + std::to_string(i))) return kBfcErrorRefused;
      if (h->inputNumber != static_cast<int>(value)) InputStop(h->in);
      h->inputNumber = static_cast<int>(value);
      break;
    }
    case kBfcPropertyGenlock:
      if (!GenlockCodeKnown(value)) return kBfcErrorRefused;
      break;
    case kBfcPropertyKeyer:
      if (BagGet(card, "onboard_keyer", 1) == 0) value &= ~1u;  // bit 0 does not stick without a keyer
      break;
    case kBfcPropertyOutputMode:
      if (!ModeFind(value) || !ModeRaster(value)) return kBfcErrorRefused;
      break;
    case 6:
      if (value != kBfcMemoryV210 && value != kBfcMemoryBgra && value != kBfcMemoryBgr && value != kBfcMemoryCbYCrY)
        return kBfcErrorRefused;
      break;
    case 34:
      if (value != kBfcMemoryV210 && value != kBfcMemoryBgra && value != kBfcMemoryBgr && value != kBfcMemoryCbYCrY)
        return kBfcErrorRefused;
      break;
    case kBfcPropertyEngine:
      if (value != 0 && value != 4) return kBfcErrorRefused;
      break;
    case kBfcPropertyRoute:
      if ((value >> 16) != 0x3000) return kBfcErrorRefused;
      break;
    default: break;
  }
  card->PropertySet(std::to_string(property), value);
  // The routing matrix: each destination keeps the last word routed to it.
  if (property == kBfcPropertyRoute) {
    char key[16];
    std::snprintf(key, sizeof key, "route.0x%02X", (value >> 8) & 0xFF);
    card->PropertySet(key, value);
  }
  if (OutputScoped(property))
    if (Connector* c = OutputConnector(*h)) card->PropertySet(ScopedKey(c, property), value);
  if (InputScoped(property))
    if (Connector* c = InputConnector(*h)) card->PropertySet(ScopedKey(c, property), value);
  // The channel set-up the card runs on.
  if (property == 6 && h->out.memoryFormat != value) h->out.memoryFormat = value, OutputRearm(*h);
  if (property == kBfcPropertyEngine) h->out.engine = value, OutputRearm(*h);
  if (property == kBfcPropertyOutputMode || property == 8) OutputRearm(*h);
  if (property == 34 && h->in.memoryFormat != value) {
    h->in.memoryFormat = value;
    if (h->in.running) InputCurrentRelease(h->in), h->in.connector->Stop(), h->in.running = false;
  }
  return kBfcOk;
}

int bfcSetMultiLinkMode(BfcHandle handle, const BfcMultiLink* links) {
  std::shared_ptr<Handle> h = H().Find(handle);
  if (!h) return kBfcErrorHandle;
  std::lock_guard<std::mutex> g(h->lock);
  if (int e = CardCheck(*h)) return e;
  if (!links) {
    h->multiLinkInput = h->multiLinkOutput = false;
    h->multiLink = BfcMultiLink{};
    return kBfcOk;
  }
  const bool input = links->input == 1;
  static const uint32_t kInputGroups[2][4] = {{2, 3, 4, 5}, {12, 13, 14, 15}};
  static const uint32_t kOutputGroups[2][4] = {{0, 1, 6, 7}, {8, 9, 10, 11}};
  const auto& groups = input ? kInputGroups : kOutputGroups;
  const int count = ConnectorCount(h->card, input ? "in" : "out");
  for (int grp = 0; grp < 2; ++grp) {
    bool match = count >= 4 * (grp + 1);
    for (int k = 0; k < 4 && match; ++k)
      match = links->links[k][0] == static_cast<uint32_t>(h->cardNumber) && links->links[k][1] == groups[grp][k];
    if (!match) continue;
    h->multiLink = *links;
    (input ? h->multiLinkInput : h->multiLinkOutput) = true;
    return kBfcOk;
  }
  return kBfcErrorRefused;
}

int bfcQueryMultiLinkMode(BfcHandle handle, BfcMultiLink* links) {
  std::shared_ptr<Handle> h = H().Find(handle);
  if (!h) return kBfcErrorHandle;
  std::lock_guard<std::mutex> g(h->lock);
  const bool on = h->multiLinkInput || h->multiLinkOutput;
  if (links) *links = on ? h->multiLink : BfcMultiLink{};
  return on ? 1 : 0;
}

// --- syncs -------------------------------------------------------------------------------------

namespace {

// Waits for the next boundary of the handle's input or output.
int BoundaryWait(BfcHandle handle, bool output, uint32_t& fieldCount) {
  std::shared_ptr<Handle> h = H().Find(handle);
  if (!h) return kBfcErrorHandle;
  Connector* c;
  int64_t timeout;
  {
    std::lock_guard<std::mutex> g(h->lock);
    if (int e = CardCheck(*h)) return e;
    if (!(output ? OutputEnsure(*h) : InputEnsure(*h))) return kBfcErrorRefused;
    c = output ? h->out.connector : h->in.connector;
    timeout = 4 * PeriodMs(output ? h->out.raster : h->in.raster);
  }
  int64_t boundary = -1;
  const simcard::Result r = c->WaitBoundary(static_cast<int>(timeout), &boundary);
  if (r != simcard::Result::Ok) return FromResult(r);
  fieldCount = static_cast<uint32_t>(2 * (boundary + 1));
  return kBfcOk;
}

}  // namespace

int bfcWaitVideoInputSync(BfcHandle handle, uint32_t, uint32_t& fieldCount) {
  return BoundaryWait(handle, false, fieldCount);
}

int bfcWaitVideoOutputSync(BfcHandle handle, uint32_t, uint32_t& fieldCount) {
  return BoundaryWait(handle, true, fieldCount);
}

// --- video-mode facts ---------------------------------------------------------------------------

int bfcGetVideoWidth(uint32_t mode, uint32_t& width) {
  const Raster* r = ModeRaster(mode);
  if (!r) return kBfcErrorArgument;
  width = static_cast<uint32_t>(r->width);
  return kBfcOk;
}

int bfcGetVideoHeight(uint32_t mode, uint32_t, uint32_t& height) {
  const Raster* r = ModeRaster(mode);
  if (!r) return kBfcErrorArgument;
  height = static_cast<uint32_t>(r->height);
  return kBfcOk;
}

int bfcGetVancHeight(uint32_t mode, uint32_t, uint32_t& lines) {
  if (!ModeRaster(mode)) return kBfcErrorArgument;
  lines = kVancLines;
  return kBfcOk;
}

int bfcGetVancInfo(uint32_t mode, uint32_t, uint32_t, uint32_t& rowBytes, uint32_t& lines, uint32_t& rowSamples,
                   uint32_t& bytes) {
  const Raster* r = ModeRaster(mode);
  if (!r) return kBfcErrorArgument;
  rowBytes = static_cast<uint32_t>(RowBytesV210(static_cast<uint32_t>(r->width)));
  lines = kVancLines;
  rowSamples = rowBytes / 4 * 3;
  bytes = rowBytes * lines;
  return kBfcOk;
}

int bfcGetVideoBytesPerFrame(uint32_t mode, uint32_t, uint32_t memoryFormat, uint32_t& bytes) {
  const Raster* r = ModeRaster(mode);
  if (!r) return kBfcErrorArgument;
  const size_t n = FrameBytes(*r, memoryFormat);
  if (n == 0 || n > 0xFFFFFFFFu) return kBfcErrorArgument;
  bytes = static_cast<uint32_t>(n);
  return kBfcOk;
}

int bfcGetVideoBytesPerFrameGolden(uint32_t mode, uint32_t frameType, uint32_t memoryFormat, uint32_t& bytes) {
  return bfcGetVideoBytesPerFrame(mode, frameType, memoryFormat, bytes);
}

int bfcUtilsGetFrameInfoForVideoModeExt(uint32_t mode, uint32_t& width, uint32_t& height, uint32_t& rate,
                                        uint32_t& rate1001, uint32_t& progressive) {
  const Raster* r = ModeRaster(mode);
  if (!r) return kBfcErrorArgument;
  width = static_cast<uint32_t>(r->width);
  height = static_cast<uint32_t>(r->height);
  rate = static_cast<uint32_t>((r->rateNum + r->rateDen / 2) / r->rateDen);
  rate1001 = r->rateDen == 1001 ? 1 : 0;
  progressive = r->Interlaced() ? 0 : 1;
  return kBfcOk;
}

const char* bfcUtilsGetStringForVideoMode(uint32_t mode) {
  const ModeRow* r = ModeFind(mode);
  return r ? r->name : "Invalid";
}

uint32_t bfcUtilsGetAudioSamplesPerFrame(uint32_t mode, uint32_t index) {
  const Raster* r = ModeRaster(mode);
  return r ? static_cast<uint32_t>(simcard::AudioSamplesInFrame(index % 5, r->rateNum, r->rateDen)) : 0;
}

// --- memory and transfers ----------------------------------------------------------------------

void* bfAlloc(size_t bytes) {
  if (bytes == 0) bytes = 1;
  const size_t rounded = (bytes + 4095) / 4096 * 4096;
  void* p = std::aligned_alloc(4096, rounded);
  if (!p) return nullptr;
  std::memset(p, 0, rounded);
  H().BlockAdd(p, bytes);
  return p;
}

void bfFree(size_t, void* memory) {
  if (memory && H().BlockRemove(memory)) std::free(memory);
}

BfcSync bfcSyncInfoCreate(BfcHandle handle) {
  std::shared_ptr<Handle> h = H().Find(handle);
  if (!h) return nullptr;
  std::lock_guard<std::mutex> g(h->lock);
  auto s = std::make_unique<Sync>();
  Sync* raw = s.get();
  h->syncs[raw] = std::move(s);
  return raw;
}

void bfcSyncInfoDelete(BfcHandle handle, BfcSync sync) {
  std::shared_ptr<Handle> h = H().Find(handle);
  if (!h) return;
  std::lock_guard<std::mutex> g(h->lock);
  h->syncs.erase(static_cast<Sync*>(sync));
}

int bfcSyncInfoWait(BfcHandle handle, BfcSync sync, uint32_t) {
  std::shared_ptr<Handle> h = H().Find(handle);
  if (!h) return 0;
  std::lock_guard<std::mutex> g(h->lock);
  auto it = h->syncs.find(static_cast<Sync*>(sync));
  return it != h->syncs.end() && it->second->done ? 1 : 0;
}

// --- capture -------------------------------------------------------------------------------------

int bfcVideoCaptureStart(BfcHandle handle) {
  std::shared_ptr<Handle> h = H().Find(handle);
  if (!h) return kBfcErrorHandle;
  std::lock_guard<std::mutex> g(h->lock);
  if (int e = CardCheck(*h)) return e;
  if (!InputEnsure(*h)) return kBfcErrorRefused;
  // What filled the buffers before the start is not captured.
  InputCurrentRelease(h->in);
  Slot* old = nullptr;
  while (h->in.connector->Lock(0, &old, true) == simcard::Result::Ok && old)
    h->in.connector->Unlock(old), old = nullptr;
  const simcard::Counters k = h->in.connector->counters();
  h->in.baseFilled = k.filled;
  h->in.baseLost = k.dropped + k.skipped;
  h->in.capturing = true;
  return kBfcOk;
}

int bfcVideoCaptureStop(BfcHandle handle) {
  std::shared_ptr<Handle> h = H().Find(handle);
  if (!h) return kBfcErrorHandle;
  std::lock_guard<std::mutex> g(h->lock);
  if (!h->card) return kBfcErrorNotAttached;
  InputStop(h->in);
  return kBfcOk;
}

int bfcGetCaptureVideoFrameInfoEx(BfcHandle handle, OVERLAPPED*, BfcFrameInfo& info, int, uint32_t* pending) {
  std::shared_ptr<Handle> h = H().Find(handle);
  if (!h) return kBfcErrorHandle;
  std::lock_guard<std::mutex> g(h->lock);
  info.bufferId = -1;
  if (pending) *pending = 0;
  if (int e = CardCheck(*h)) return e;
  if (!h->in.capturing) return kBfcErrorRefused;
  InputCurrentRelease(h->in);
  // What the input filled before its signal changed is taken first; then
  // the input follows the new standard.
  Slot* slot = nullptr;
  simcard::Result r = h->in.running ? h->in.connector->Lock(0, &slot, true) : simcard::Result::NotRunning;
  if (r != simcard::Result::Ok) {
    if (!InputEnsure(*h)) return kBfcErrorRefused;
    r = h->in.connector->Lock(0, &slot, true);
  }
  Connector* c = h->in.connector;
  if (r == simcard::Result::Gone) return kBfcErrorGone;
  const simcard::Counters k = c->counters();
  info.framesCaptured = static_cast<uint32_t>(k.filled - h->in.baseFilled);
  info.framesDropped = static_cast<uint32_t>(k.dropped + k.skipped - h->in.baseLost);
  if (r != simcard::Result::Ok || !slot) return kBfcOk;
  h->in.current = slot;
  info.bufferId = slot->index;
  info.fieldCount = static_cast<uint32_t>(2 * (slot->boundary + 1));
  info.cardTimeUs = static_cast<uint64_t>(slot->hwTimeNs / 1000);
  info.videoMode = RasterMode(h->in.raster);
  return kBfcOk;
}

int bfcDmaReadFromCardAsync(BfcHandle handle, void* buffer, size_t bytes, BfcSync sync, uint32_t bufferCode, uint32_t) {
  std::shared_ptr<Handle> h = H().Find(handle);
  if (!h) return kBfcErrorHandle;
  std::lock_guard<std::mutex> g(h->lock);
  SyncMark(*h, sync, false);
  if (int e = CardCheck(*h)) return e;
  Slot* slot = h->in.current;
  if (!buffer || !slot || static_cast<int>(bufferCode & 0xFFF) != slot->index) return kBfcErrorBuffer;
  const Raster& r = *h->in.raster;
  uint8_t* dst = static_cast<uint8_t*>(buffer);
  switch (bufferCode >> 16) {
    case kBfcKindPicture: {
      if (h->in.memoryFormat == kBfcMemoryBgr) {
        const size_t w = static_cast<size_t>(r.width),
                     rows = std::min<size_t>(static_cast<size_t>(r.height), bytes / (w * 3));
        for (size_t y = 0; y < rows; ++y) BgraToBgr(slot->video[0] + y * w * 4, dst + y * w * 3, w);
      } else {
        std::memcpy(dst, slot->video[0], std::min(bytes, slot->videoBytes));
      }
      break;
    }
    case kBfcKindVanc: {
      const size_t words = bytes / 4;
      VancWrite(*slot, r, static_cast<uint32_t*>(buffer), words);
      break;
    }
    case kBfcKindHanc: {
      const simcard::ChannelConfig config = h->in.connector->Config();
      HancWrite(*slot, r, config.audioChannels, config.audioBits, dst, bytes);
      break;
    }
    default: return kBfcErrorArgument;
  }
  SyncMark(*h, sync, true);
  return kBfcOk;
}

int bfcDecodeHancFrameEx(BfcHandle handle, int, const uint8_t* hanc, BfcHancDecode* record) {
  if (!H().Find(handle)) return kBfcErrorHandle;
  if (!hanc || !record) return kBfcErrorArgument;
  record->samples = 0;
  std::memset(record->timecode, 0, sizeof record->timecode);
  HancHeader head{};
  if (!HancHeaderRead(hanc, kBfcHancBytes, &head)) return kBfcErrorArgument;
  std::memcpy(record->timecode, head.timecode, sizeof head.timecode);
  std::vector<uint32_t> channels;
  for (uint32_t bit = 0; bit < 18; ++bit) {
    if (!(record->channelMask & (1u << bit)) || bit == 8 || bit == 9) continue;
    const uint32_t ch = bit < 8 ? bit : bit - 2;
    if (ch < head.channels) channels.push_back(ch);
  }
  if (channels.empty() || !record->audio) return kBfcOk;
  const uint32_t perChannel =
      std::min<uint32_t>(head.samples, record->maxSamples / static_cast<uint32_t>(channels.size()));
  const int32_t* in = reinterpret_cast<const int32_t*>(hanc + kHancHeader);
  const bool wide = record->sampleType == 128;
  uint8_t* out = static_cast<uint8_t*>(record->audio);
  const bool silent = record->audioSource != 0;
  for (uint32_t i = 0; i < perChannel; ++i)
    for (uint32_t ch : channels) {
      int32_t v = 0;
      if (!silent) std::memcpy(&v, in + static_cast<size_t>(i) * head.channels + ch, 4);
      if (wide) {
        std::memcpy(out, &v, 4), out += 4;
      } else {
        const int16_t s = static_cast<int16_t>(v >> 16);
        std::memcpy(out, &s, 2), out += 2;
      }
    }
  record->samples = perChannel * static_cast<uint32_t>(channels.size());
  return kBfcOk;
}

// --- playout -------------------------------------------------------------------------------------

int bfcVideoPlaybackStart(BfcHandle handle, int, int) {
  std::shared_ptr<Handle> h = H().Find(handle);
  if (!h) return kBfcErrorHandle;
  std::lock_guard<std::mutex> g(h->lock);
  if (int e = CardCheck(*h)) return e;
  h->out.stopped = false;
  if (!OutputEnsure(*h)) return kBfcErrorRefused;
  h->out.fifoPlaying = true;
  return kBfcOk;
}

int bfcVideoPlaybackStop(BfcHandle handle, int, int) {
  std::shared_ptr<Handle> h = H().Find(handle);
  if (!h) return kBfcErrorHandle;
  std::lock_guard<std::mutex> g(h->lock);
  if (!h->card) return kBfcErrorNotAttached;
  OutputStop(h->out);
  h->out.stopped = true;
  return kBfcOk;
}

int bfcVideoPlaybackAllocate(BfcHandle handle, void** address, uint32_t& bufferId, uint32_t& underruns, uint32_t) {
  std::shared_ptr<Handle> h = H().Find(handle);
  if (!h || !address) return kBfcErrorHandle;
  Connector* c;
  int64_t timeout;
  {
    std::lock_guard<std::mutex> g(h->lock);
    if (int e = CardCheck(*h)) return e;
    if (h->out.engine != 4 || !OutputEnsure(*h)) return kBfcErrorRefused;
    c = h->out.connector;
    timeout = 2 * PeriodMs(h->out.raster);
  }
  Slot* slot = nullptr;
  const simcard::Result r = c->Acquire(static_cast<int>(timeout), &slot);
  std::lock_guard<std::mutex> g(h->lock);
  if (r != simcard::Result::Ok || !slot) return FromResult(r == simcard::Result::Ok ? simcard::Result::Invalid : r);
  if (h->out.connector != c || !h->out.running) {
    c->Release(slot);
    return kBfcErrorRefused;
  }
  bufferId = static_cast<uint32_t>(slot->index);
  h->out.allocated[bufferId] = slot;
  *address = slot->video[0];
  underruns = static_cast<uint32_t>(c->counters().repeated - h->out.baseRepeated);
  return kBfcOk;
}

int bfcVideoPlaybackPresent(BfcHandle handle, uint32_t& uniqueId, uint32_t bufferId, uint32_t, int, int) {
  std::shared_ptr<Handle> h = H().Find(handle);
  if (!h) return kBfcErrorHandle;
  std::lock_guard<std::mutex> g(h->lock);
  if (int e = CardCheck(*h)) return e;
  auto it = h->out.allocated.find(bufferId & 0xFFF);
  if (it == h->out.allocated.end()) return kBfcErrorBuffer;
  const simcard::Result r = h->out.connector->Submit(it->second);
  h->out.allocated.erase(it);
  if (r != simcard::Result::Ok) return FromResult(r);
  uniqueId = ++h->uniqueId;
  return kBfcOk;
}

int bfcVideoPlaybackRelease(BfcHandle handle, uint32_t bufferId) {
  std::shared_ptr<Handle> h = H().Find(handle);
  if (!h) return kBfcErrorHandle;
  std::lock_guard<std::mutex> g(h->lock);
  auto it = h->out.allocated.find(bufferId & 0xFFF);
  if (it == h->out.allocated.end()) return kBfcErrorBuffer;
  h->out.connector->Release(it->second);
  h->out.allocated.erase(it);
  return kBfcOk;
}

int bfcRenderBufferUpdate(BfcHandle handle, uint32_t bufferId) {
  std::shared_ptr<Handle> h = H().Find(handle);
  if (!h) return kBfcErrorHandle;
  std::lock_guard<std::mutex> g(h->lock);
  if (int e = CardCheck(*h)) return e;
  const uint32_t store = bufferId & 0xFFF;
  if (h->out.engine != 0 || store > 3) return kBfcErrorBuffer;
  if (!OutputEnsure(*h)) return kBfcErrorRefused;
  Slot*& slot = h->out.stores[store];
  if (!slot) return kBfcOk;  // nothing new in that store: the card goes on showing what it shows
  const simcard::Result r = h->out.connector->Submit(slot);
  slot = nullptr;
  return FromResult(r);
}

int bfcDmaWriteToCardAsync(BfcHandle handle, const void* source, size_t bytes, BfcSync sync, uint32_t bufferCode,
                           uint32_t) {
  std::shared_ptr<Handle> h = H().Find(handle);
  if (!h) return kBfcErrorHandle;
  std::lock_guard<std::mutex> g(h->lock);
  SyncMark(*h, sync, false);
  if (int e = CardCheck(*h)) return e;
  if (!source) return kBfcErrorArgument;
  if (!OutputEnsure(*h)) return kBfcErrorRefused;
  Connector* c = h->out.connector;
  const uint32_t number = bufferCode & 0xFFF;
  Slot* slot = nullptr;
  if (h->out.engine == 4) {
    auto it = h->out.allocated.find(number);
    if (it == h->out.allocated.end()) return kBfcErrorBuffer;
    slot = it->second;
  } else {
    if (number > 3) return kBfcErrorBuffer;
    if (!h->out.stores[number] && c->Acquire(0, &h->out.stores[number]) != simcard::Result::Ok) return kBfcErrorRefused;
    slot = h->out.stores[number];
  }
  if (WriteRefused(*h)) return kBfcErrorRefused;
  const Raster& r = *h->out.raster;
  const uint8_t* src = static_cast<const uint8_t*>(source);
  switch (bufferCode >> 16) {
    case kBfcKindPicture:
      if (h->out.memoryFormat == kBfcMemoryBgr) {
        const size_t w = static_cast<size_t>(r.width),
                     rows = std::min<size_t>(static_cast<size_t>(r.height), bytes / (w * 3));
        for (size_t y = 0; y < rows; ++y) BgrToBgra(src + y * w * 3, slot->video[0] + y * w * 4, w);
      } else {
        std::memcpy(slot->video[0], src, std::min(bytes, slot->videoBytes));
      }
      break;
    case kBfcKindVanc: {
      std::vector<simcard::AncPacket> packets = VancRead(static_cast<const uint32_t*>(source), bytes / 4, r);
      std::vector<simcard::AncPacket> kept;
      for (simcard::AncPacket& p : slot->anc)
        if (p.did == 0x60 && p.sdid == 0x60) kept.push_back(std::move(p));
      for (simcard::AncPacket& p : packets) kept.push_back(std::move(p));
      slot->anc = std::move(kept);
      break;
    }
    case kBfcKindHanc: HancToSlot(src, bytes, *slot, c->Config()); break;
    default: return kBfcErrorArgument;
  }
  SyncMark(*h, sync, true);
  return kBfcOk;
}

int bfcEncodeHancFrameEx(BfcHandle handle, int, BfcHancEncode* record, const void* samples, uint32_t channels,
                         uint32_t sampleCount, uint32_t sampleType, uint32_t channelFlags) {
  if (!H().Find(handle)) return kBfcErrorHandle;
  if (!record || !record->hancBuffer) return kBfcErrorArgument;
  uint8_t* start = nullptr;
  size_t room = 0;
  if (!H().BlockOf(record->hancBuffer, &start, &room) || start != record->hancBuffer) return kBfcErrorBuffer;
  uint32_t groups = 0;
  if (channelFlags & 0x1)
    for (uint32_t bit = 2; bit <= 5; ++bit) groups += (channelFlags >> bit) & 1;
  const uint32_t embedded = std::min({channels, groups * 4, kHancMaxChannels});
  HancHeader head{};
  head.magic = kHancMagic;
  head.channels = embedded;
  const size_t fits = embedded ? (room - kHancHeader) / (embedded * 4) : 0;
  head.samples = samples && embedded ? static_cast<uint32_t>(std::min<size_t>(sampleCount, fits)) : 0;
  head.timecode[0] = record->rp188Vitc;
  head.timecode[1] = record->rp188Ltc;
  head.timecode[2] = record->sdVitc;
  head.timecode[3] = record->ltc;
  std::memset(start, 0, kHancHeader);
  std::memcpy(start, &head, sizeof head);
  int32_t* out = reinterpret_cast<int32_t*>(start + kHancHeader);
  const bool wide = sampleType == 128;
  for (uint32_t i = 0; i < head.samples; ++i)
    for (uint32_t ch = 0; ch < embedded; ++ch) {
      const size_t at = static_cast<size_t>(i) * channels + ch;
      int32_t v;
      if (wide) {
        std::memcpy(&v, static_cast<const uint8_t*>(samples) + at * 4, 4);
      } else {
        int16_t s;
        std::memcpy(&s, static_cast<const uint8_t*>(samples) + at * 2, 2);
        v = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(s)) << 16);
      }
      std::memcpy(out++, &v, 4);
    }
  return kBfcOk;
}

// --- VANC helpers ----------------------------------------------------------------------------------

int bfcUtilsInitVancBuffer(int, uint32_t mode, uint32_t width, uint32_t lines, uint32_t* buffer) {
  if (!buffer || !ModeRaster(mode)) return kBfcErrorArgument;
  uint8_t* start = nullptr;
  size_t room = 0;
  if (!H().BlockOf(buffer, &start, &room) || start != reinterpret_cast<uint8_t*>(buffer)) return kBfcErrorBuffer;
  const size_t bytes = static_cast<size_t>(RowBytesV210(width)) * lines;
  VancBlank(buffer, std::min(bytes, room) / 4);
  return kBfcOk;
}

int bfcUtilsVancPktInsert(int, int kind, uint32_t line, const uint16_t* words, uint32_t count, uint32_t* position,
                          uint32_t width) {
  if (!words || !position || count == 0 || width == 0) return kBfcErrorArgument;
  uint8_t* start = nullptr;
  size_t room = 0;
  if (!H().BlockOf(position, &start, &room)) return kBfcErrorBuffer;
  const size_t offset = static_cast<size_t>(reinterpret_cast<uint8_t*>(position) - start) / 4;
  const VancStream stream{reinterpret_cast<uint32_t*>(start), room / 4, kind == 2};
  const size_t first = static_cast<size_t>(line) * width + offset;
  if (offset + count > width || first + count > stream.Size()) return kBfcErrorRefused;
  for (uint32_t i = 0; i < count; ++i) stream.Put(first + i, words[i]);
  return kBfcOk;
}
