// The DELTACAST card library over the simulated card core.
#include "deltacast/vhd.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "simcard/anc.h"
#include "simcard/audio.h"
#include "simcard/process.h"
#include "simcard/raster.h"
#include "simcard/rig.h"

namespace {

using simcard::Card;
using simcard::Connector;
using simcard::ConnectorKind;

// --- standards -------------------------------------------------------------------

struct StandardRow {
  ULONG standard;
  int format;     // clock divisor 0
  int format1001; // clock divisor 1 (0: the same as divisor 0)
};
// Segmented-frame standards (11, 12, 13, 20, 21) run as their progressive
// pictures on the simulated card; 37 is the 480-line variant of 525 lines.
constexpr StandardRow kStandards[] = {
    {0, 11, 0},  {1, 13, 12}, {2, 14, 0},  {3, 16, 15},  {4, 6, 0},   {5, 8, 7},   {6, 4, 0},   {7, 1, 1},
    {8, 10, 9},  {9, 19, 18}, {10, 17, 0}, {11, 10, 9},  {12, 11, 0}, {13, 13, 12}, {17, 26, 25}, {18, 27, 0},
    {20, 26, 25}, {21, 27, 0}, {23, 34, 33}, {24, 32, 0}, {26, 47, 46}, {27, 48, 0}, {28, 50, 49}, {29, 58, 0},
    {30, 60, 59}, {31, 52, 51}, {32, 53, 0}, {35, 66, 0}, {36, 68, 67}, {37, 1, 1}};

// --- handles -----------------------------------------------------------------------

struct Board {
  std::shared_ptr<simcard::Rig> rig;
  Card* card = nullptr;
  ULONG index = 0;
};

struct Stream {
  std::shared_ptr<Board> board;
  ULONG type = 0;
  ULONG mode = 0;
  bool input = true;
  bool dv = false;
  bool ip = false;
  Connector* connector[2] = {};
  int links = 1;
  std::string name;
  std::mutex lock;  // guards what follows
  std::map<ULONG, ULONG> properties;
  bool started = false;
  int64_t slotsLocked = 0;  // since the start (the transmit slot counter)
  int64_t counter = 0;      // the counter of the last locked slot
};

struct PacketHolder {
  VHD_ANCPACKET packet{};
  std::vector<uint16_t> words;
};

struct SlotRecord {
  std::shared_ptr<Stream> stream;
  simcard::Slot* slot[2] = {};
  int64_t counter = 0;
  std::vector<std::unique_ptr<PacketHolder>> packets;
};

class Handles {
 public:
  static Handles& Instance() {
    static Handles* h = new Handles();  // never destroyed: calls may come at exit
    return *h;
  }
  template <class T>
  HANDLE Add(std::map<uintptr_t, std::shared_ptr<T>>& table, std::shared_ptr<T> object) {
    std::lock_guard<std::mutex> g(lock_);
    next_ += 16;
    table[next_] = std::move(object);
    return reinterpret_cast<HANDLE>(next_);
  }
  template <class T>
  std::shared_ptr<T> Find(std::map<uintptr_t, std::shared_ptr<T>>& table, HANDLE h) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = table.find(reinterpret_cast<uintptr_t>(h));
    return it == table.end() ? nullptr : it->second;
  }
  template <class T>
  std::shared_ptr<T> Take(std::map<uintptr_t, std::shared_ptr<T>>& table, HANDLE h) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = table.find(reinterpret_cast<uintptr_t>(h));
    if (it == table.end()) return nullptr;
    std::shared_ptr<T> object = std::move(it->second);
    table.erase(it);
    return object;
  }
  std::map<uintptr_t, std::shared_ptr<Board>> boards;
  std::map<uintptr_t, std::shared_ptr<Stream>> streams;
  std::map<uintptr_t, std::shared_ptr<SlotRecord>> slots;

 private:
  std::mutex lock_;
  uintptr_t next_ = 0x10000;
};

Handles& H() { return Handles::Instance(); }

// DHCP start times by card and port (the card's answer comes after the
// delay its bag names).
std::mutex g_dhcpLock;
std::map<std::pair<const Card*, ULONG>, std::chrono::steady_clock::time_point> g_dhcpSince;

ULONG FromResult(simcard::Result r) {
  switch (r) {
    case simcard::Result::Ok: return kVhdOk;
    case simcard::Result::Timeout: return kVhdTimeout;
    case simcard::Result::Gone: return kVhdGone;
    case simcard::Result::NotRunning: return kVhdNotStarted;
    case simcard::Result::Busy: return kVhdBusy;
    case simcard::Result::Invalid: return kVhdFailed;
  }
  return kVhdFailed;
}

std::string Hex(ULONG v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

std::vector<Card*> Boards(const std::shared_ptr<simcard::Rig>& rig) {
  std::vector<Card*> out;
  if (rig)
    for (Card* c : rig->Cards())
      if (c->vendor() == "deltacast") out.push_back(c);
  return out;
}

Connector* FirstOfKind(Card* card, ConnectorKind kind) {
  for (Connector* c : card->Connectors())
    if (c->kind() == kind) return c;
  return nullptr;
}

Connector* Channel(Card* card, bool input, int i) {
  return card->FindConnector((input ? "rx" : "tx") + std::to_string(i));
}

int ChannelCount(Card* card, bool input) {
  int n = 0;
  for (int i = 0; i < 8; ++i)
    if (Channel(card, input, i)) n = i + 1;
  if (n == 0 && FirstOfKind(card, input ? ConnectorKind::IpIn : ConnectorKind::IpOut)) n = 1;
  return n;
}

ULONG ChannelType(Connector* c) {
  if (!c) return kVhdChannelNone;
  switch (c->kind()) {
    case ConnectorKind::SdiIn:
    case ConnectorKind::SdiOut: return kVhdChannel3gSdi;
    case ConnectorKind::HdmiIn: return kVhdChannelHdmi;
    case ConnectorKind::IpIn:
    case ConnectorKind::IpOut: return kVhdChannelHdSdi;
    default: return kVhdChannelNone;
  }
}

// The index of a numbered property in a table of 8 (two runs of 4), else -1.
int ChannelOf(ULONG property, ULONG first, ULONG second) {
  if (property >= first && property < first + 4) return static_cast<int>(property - first);
  if (property >= second && property < second + 4) return static_cast<int>(property - second + 4);
  return -1;
}

bool CardGone(Card* card) { return !card->Present(); }

ULONG BoardTypeDefault(Card* card) {
  if (FirstOfKind(card, ConnectorKind::IpIn) || FirstOfKind(card, ConnectorKind::IpOut)) return 11;
  if (FirstOfKind(card, ConnectorKind::HdmiIn)) return 12;
  return 6;
}

// The board properties the card works out from its connectors and signals
// (a value the rig or a writer put in the bag wins).
bool BoardPropertyDefault(Card* card, ULONG property, ULONG* value) {
  const int rx = ChannelOf(property, kVhdBoardRxType0, kVhdBoardRxType4);
  const int tx = ChannelOf(property, kVhdBoardTxType0, kVhdBoardTxType4);
  const int status = ChannelOf(property, kVhdBoardRxStatus0, kVhdBoardRxStatus4);
  const int divisor = ChannelOf(property, kVhdBoardRxDivisor0, kVhdBoardRxDivisor4);
  if (property == kVhdBoardType) return *value = BoardTypeDefault(card), true;
  if (property == kVhdBoardExtended || property == kVhdBoardClockDivisor || property == kVhdBoardGenlockSource ||
      (property >= kVhdBoardRelay0 && property <= kVhdBoardRelay1) || property == kVhdBoardRelay2 ||
      property == kVhdBoardRelay3 || property == kVhdBoardKeyerEnable)
    return *value = 0, true;
  if (property == kVhdBoardRxCount) return *value = static_cast<ULONG>(ChannelCount(card, true)), true;
  if (property == kVhdBoardTxCount) return *value = static_cast<ULONG>(ChannelCount(card, false)), true;
  if (rx >= 0) return *value = ChannelType(Channel(card, true, rx)), true;
  if (tx >= 0) return *value = ChannelType(Channel(card, false, tx)), true;
  if (status >= 0) {
    Connector* c = Channel(card, true, status);
    *value = c && c->DetectedRaster() ? 0 : kVhdRxStatusUnlocked;
    return true;
  }
  if (divisor >= 0 || (property >= kVhdBoardRxStandard0 && property < kVhdBoardRxStandard0 + 4)) {
    Connector* c = Channel(card, true, divisor >= 0 ? divisor : static_cast<int>(property - kVhdBoardRxStandard0));
    const simcard::Raster* r = c ? c->DetectedRaster() : nullptr;
    if (!r) return false;
    ULONG d = 0;
    const ULONG standard = VhdFormatStandard(r->format, &d);
    *value = divisor >= 0 ? d : standard;
    return true;
  }
  if (property == kVhdBoardGenlockStatus || property == kVhdBoardGenlockStandard) {
    int64_t source = 0;
    card->PropertyGet(Hex(kVhdBoardGenlockSource), &source);
    const simcard::Raster* r = nullptr;
    if (source == 1 || source == 2 || source >= 6) {
      Connector* c = Channel(card, true, static_cast<int>(source <= 2 ? source - 1 : source - 4));
      r = c ? c->DetectedRaster() : nullptr;
    }
    if (property == kVhdBoardGenlockStatus) {
      const bool rxSource = source == 1 || source == 2 || source >= 6;
      *value = (card->DriftPpb() != 0 || (rxSource && !r)) ? 1 : 0;
      return true;
    }
    if (!r) return false;
    ULONG d = 0;
    *value = VhdFormatStandard(r->format, &d);
    return true;
  }
  if (property == kVhdBoardRelayCount) {
    int n = 0;
    while (n < 4 && Channel(card, true, n) && Channel(card, false, n) &&
           Channel(card, true, n)->kind() == ConnectorKind::SdiIn)
      ++n;
    *value = static_cast<ULONG>(n);
    return true;
  }
  return false;
}

ULONG BoardGet(Card* card, ULONG property, ULONG* value) {
  int64_t v = 0;
  if (card->PropertyGet(Hex(property), &v)) {
    *value = static_cast<ULONG>(v);
    return kVhdOk;
  }
  return BoardPropertyDefault(card, property, value) ? kVhdOk : kVhdInvalidProperty;
}

// --- streams -----------------------------------------------------------------------

// The connector names of a stream type on a board; false for a type the
// board does not run.
bool StreamConnectors(Card* card, ULONG type, Connector* out[2], int* links, bool* input) {
  out[0] = out[1] = nullptr;
  *links = 1;
  const bool ipBoard = [&] {
    int64_t t = 0;
    if (card->PropertyGet(Hex(kVhdBoardType), &t)) return t == 11;
    return BoardTypeDefault(card) == 11;
  }();
  if (ipBoard) {
    if (type == 0) out[0] = FirstOfKind(card, ConnectorKind::IpIn), *input = true;
    if (type == 2) out[0] = FirstOfKind(card, ConnectorKind::IpOut), *input = false;
    return out[0] != nullptr;
  }
  static const ULONG kRx[] = {0, 1, 9, 10, 20, 21, 22, 23};
  static const ULONG kTx[] = {2, 3, 11, 12, 33, 34, 35, 36};
  for (int i = 0; i < 8; ++i) {
    if (type == kRx[i]) out[0] = Channel(card, true, i), *input = true;
    if (type == kTx[i]) out[0] = Channel(card, false, i), *input = false;
  }
  if (type >= 15 && type <= 18) {
    *input = type <= 16;
    const int first = (type == 15 || type == 17) ? 0 : 2;
    out[0] = Channel(card, *input, first);
    out[1] = Channel(card, *input, first + 1);
    *links = 2;
    if (!out[1]) return false;
  }
  return out[0] != nullptr;
}

ULONG StreamProperty(Stream& s, ULONG property, ULONG fallback) {
  auto it = s.properties.find(property);
  return it == s.properties.end() ? fallback : it->second;
}

// The raster a stream starts on; null for an input that follows its signal.
const simcard::Raster* StartRaster(Stream& s, ULONG divisor, bool* bad) {
  *bad = false;
  if (s.dv) {
    const ULONG w = StreamProperty(s, kVhdStreamDvWidth, 0), h = StreamProperty(s, kVhdStreamDvHeight, 0);
    const ULONG interlaced = StreamProperty(s, kVhdStreamDvInterlaced, 0), rate = StreamProperty(s, kVhdStreamDvRefresh, 0);
    for (int i = 0; i < simcard::RasterCount(); ++i) {
      const simcard::Raster& r = simcard::RasterAt(i);
      if (static_cast<ULONG>(r.width) == w && static_cast<ULONG>(r.height) == h && (r.Interlaced() ? 1u : 0u) == interlaced &&
          static_cast<ULONG>(r.Rate()) == rate && r.format < 64)
        return &r;
    }
    return nullptr;
  }
  const ULONG standard = StreamProperty(s, s.ip ? kVhdStreamIpStandard : kVhdStreamStandard, kVhdStandardNone);
  const simcard::Raster* r = simcard::RasterFind(VhdStandardFormat(standard, divisor));
  if (!r && !s.input) *bad = true;
  return r;
}

// The audio samples of a slot as 24-bit values, by channel.
int32_t SampleAt(const simcard::Slot& slot, int channels, int bits, int sample, int channel) {
  const int bytes = bits == 16 ? 2 : bits == 24 ? 3 : 4;
  const uint8_t* p = slot.audio + (static_cast<size_t>(sample) * static_cast<size_t>(channels) + static_cast<size_t>(channel)) *
                                      static_cast<size_t>(bytes);
  if (bits == 16) return static_cast<int32_t>(static_cast<int16_t>(p[0] | p[1] << 8)) * 256;
  if (bits == 24) return static_cast<int32_t>(static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) << 8) >> 8;
  int32_t v;
  std::memcpy(&v, p, 4);
  return v >> 8;
}

void SampleSet(simcard::Slot& slot, int channels, int bits, int sample, int channel, int32_t v24) {
  const int bytes = bits == 16 ? 2 : bits == 24 ? 3 : 4;
  uint8_t* p = slot.audio + (static_cast<size_t>(sample) * static_cast<size_t>(channels) + static_cast<size_t>(channel)) *
                                static_cast<size_t>(bytes);
  if (bits == 16) {
    const int16_t x = static_cast<int16_t>(v24 >> 8);
    std::memcpy(p, &x, 2);
  } else if (bits == 24) {
    p[0] = static_cast<uint8_t>(v24), p[1] = static_cast<uint8_t>(v24 >> 8), p[2] = static_cast<uint8_t>(v24 >> 16);
  } else {
    const int32_t x = static_cast<int32_t>(static_cast<uint32_t>(v24) << 8);
    std::memcpy(p, &x, 4);
  }
}

int FormatBytes(ULONG bufferFormat) {
  switch (bufferFormat) {
    case 1: return 2;
    case 2:
    case 3: return 3;
    case 4: return 4;
    default: return 0;
  }
}

// One sample of a channel buffer as a 24-bit value and back.
int32_t BufferSampleGet(const uint8_t* p, ULONG format) {
  if (format == 1) return static_cast<int32_t>(static_cast<int16_t>(p[0] | p[1] << 8)) * 256;
  if (format == 2 || format == 3) return static_cast<int32_t>(static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) << 8) >> 8;
  int32_t v;
  std::memcpy(&v, p, 4);
  return v >> 8;
}
void BufferSampleSet(uint8_t* p, ULONG format, int32_t v24) {
  if (format == 1) {
    const int16_t x = static_cast<int16_t>(v24 >> 8);
    std::memcpy(p, &x, 2);
  } else if (format == 2 || format == 3) {
    p[0] = static_cast<uint8_t>(v24), p[1] = static_cast<uint8_t>(v24 >> 8), p[2] = static_cast<uint8_t>(v24 >> 16);
  } else {
    const int32_t x = static_cast<int32_t>(static_cast<uint32_t>(v24) << 8);
    std::memcpy(p, &x, 4);
  }
}

VHD_AUDIOCHANNEL& AudioChannel(VHD_AUDIOINFO& info, int k) { return info.groups[k / 4].channels[k % 4]; }

std::shared_ptr<SlotRecord> FindSlot(HANDLE h) { return H().Find(H().slots, h); }
std::shared_ptr<Stream> FindStream(HANDLE h) { return H().Find(H().streams, h); }
std::shared_ptr<Board> FindBoard(HANDLE h) { return H().Find(H().boards, h); }

bool SdRaster(const simcard::Slot& s) {
  return s.layout.height <= 576 && s.layout.width <= 720;
}

}  // namespace

// --- standards ---------------------------------------------------------------------------

int VhdStandardFormat(ULONG standard, ULONG clockDivisor) {
  for (const StandardRow& row : kStandards)
    if (row.standard == standard) return clockDivisor == 1 && row.format1001 ? row.format1001 : row.format;
  return 0;
}

ULONG VhdFormatStandard(int format, ULONG* clockDivisor) {
  if (clockDivisor) *clockDivisor = 0;
  static const ULONG kPreferred[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 17, 18, 23, 24, 26, 27, 28, 29, 30, 31, 32, 35, 36};
  for (ULONG standard : kPreferred)
    for (const StandardRow& row : kStandards) {
      if (row.standard != standard) continue;
      if (row.format == format && row.format1001 != format) return standard;
      if (row.format1001 == format) {
        if (clockDivisor) *clockDivisor = 1;
        return standard;
      }
      if (row.format == format) return standard;
    }
  return kVhdStandardNone;
}

// --- boards ----------------------------------------------------------------------------------

ULONG VHD_GetApiInfo(ULONG* apiVersion, ULONG* boardCount) {
  if (apiVersion) *apiVersion = 0x06000000;
  if (boardCount) *boardCount = static_cast<ULONG>(Boards(simcard::ProcessRig()).size());
  return kVhdOk;
}

ULONG VHD_OpenBoardHandle(ULONG boardIndex, HANDLE* board, HANDLE, ULONG) {
  if (!board) return kVhdInvalidHandle;
  *board = nullptr;
  std::shared_ptr<simcard::Rig> rig = simcard::ProcessRig();
  std::vector<Card*> cards = Boards(rig);
  if (boardIndex >= cards.size()) return kVhdInvalidIndex;
  if (CardGone(cards[boardIndex])) return kVhdGone;
  auto b = std::make_shared<Board>();
  b->rig = rig;
  b->card = cards[boardIndex];
  b->index = boardIndex;
  *board = H().Add(H().boards, std::move(b));
  return kVhdOk;
}

ULONG VHD_CloseBoardHandle(HANDLE board) { return H().Take(H().boards, board) ? kVhdOk : kVhdInvalidHandle; }

ULONG VHD_GetBoardProperty(HANDLE board, ULONG property, ULONG* value) {
  std::shared_ptr<Board> b = FindBoard(board);
  if (!b || !value) return kVhdInvalidHandle;
  if (CardGone(b->card)) return kVhdGone;
  return BoardGet(b->card, property, value);
}

ULONG VHD_SetBoardProperty(HANDLE board, ULONG property, ULONG value) {
  std::shared_ptr<Board> b = FindBoard(board);
  if (!b) return kVhdInvalidHandle;
  if (CardGone(b->card)) return kVhdGone;
  b->card->PropertySet(Hex(property), value);
  return kVhdOk;
}

ULONG VHD_GetBoardCapability(HANDLE board, ULONG capability, ULONG* value) {
  return VHD_GetBoardProperty(board, capability, value);
}

// --- streams -------------------------------------------------------------------------------

ULONG VHD_OpenStreamHandle(HANDLE board, ULONG streamType, ULONG processingMode, BOOL*, HANDLE* stream, void*) {
  if (!stream) return kVhdInvalidHandle;
  *stream = nullptr;
  std::shared_ptr<Board> b = FindBoard(board);
  if (!b) return kVhdInvalidHandle;
  if (CardGone(b->card)) return kVhdGone;
  auto s = std::make_shared<Stream>();
  if (!StreamConnectors(b->card, streamType, s->connector, &s->links, &s->input)) return kVhdInvalidIndex;
  s->board = b;
  s->type = streamType;
  s->mode = processingMode;
  s->dv = s->connector[0]->kind() == ConnectorKind::HdmiIn;
  s->ip = s->connector[0]->kind() == ConnectorKind::IpIn || s->connector[0]->kind() == ConnectorKind::IpOut;
  s->name = s->connector[0]->name();
  const bool silent = s->dv && !s->connector[0]->DetectedRaster();
  *stream = H().Add(H().streams, std::move(s));
  return silent ? kVhdOpenedWithoutSignal : kVhdOk;
}

ULONG VHD_CloseStreamHandle(HANDLE stream) {
  std::shared_ptr<Stream> s = H().Take(H().streams, stream);
  if (!s) return kVhdInvalidHandle;
  std::lock_guard<std::mutex> g(s->lock);
  for (int l = 0; l < s->links; ++l) s->connector[l]->Close();
  s->started = false;
  return kVhdOk;
}

ULONG VHD_GetStreamProperty(HANDLE stream, ULONG property, ULONG* value) {
  std::shared_ptr<Stream> s = FindStream(stream);
  if (!s || !value) return kVhdInvalidHandle;
  if (CardGone(s->board->card)) return kVhdGone;
  Connector* c = s->connector[0];
  std::lock_guard<std::mutex> g(s->lock);
  if (property == kVhdStreamSlotCounter) return *value = static_cast<ULONG>(s->counter), kVhdOk;
  if (property == kVhdStreamSlotsDropped) {
    *value = static_cast<ULONG>(c->counters().dropped);
    return kVhdOk;
  }
  if (s->input && !s->dv && property == kVhdStreamStandard) {
    const simcard::Raster* r = c->DetectedRaster();
    *value = r ? VhdFormatStandard(r->format, nullptr) : kVhdStandardNone;
    return kVhdOk;
  }
  if (s->dv && property >= kVhdStreamDvMode && property <= kVhdStreamDvRefresh) {
    const simcard::Raster* r = c->DetectedRaster();
    if (!r) return *value = 0, kVhdOk;
    int64_t type = 0;
    s->board->card->PropertyGet(Hex(kVhdBoardType), &type);
    switch (property) {
      case kVhdStreamDvMode: *value = StreamProperty(*s, kVhdStreamDvMode, type == 13 ? 4 : 2); break;
      case kVhdStreamDvWidth: *value = static_cast<ULONG>(r->width); break;
      case kVhdStreamDvHeight: *value = static_cast<ULONG>(r->Interlaced() ? r->height / 2 : r->height); break;
      case kVhdStreamDvInterlaced: *value = r->Interlaced() ? 1 : 0; break;
      default: *value = static_cast<ULONG>(r->Interlaced() ? r->Rate() * 2 : r->Rate()); break;
    }
    return kVhdOk;
  }
  auto it = s->properties.find(property);
  if (it != s->properties.end()) return *value = it->second, kVhdOk;
  switch (property) {
    case kVhdStreamLayout:
    case kVhdStreamInterface:
    case kVhdStreamTransfer:
    case kVhdStreamColorimetry:
    case kVhdStreamGenlocked:
    case kVhdStreamPreload:
    case 0x10000005:
    case 0x10000015: *value = 0; return kVhdOk;
    case kVhdStreamBufferDepth: *value = s->input ? 4 : 1; return kVhdOk;
    case kVhdStreamSlotTimeout: *value = 100; return kVhdOk;
    case kVhdStreamStandard:
    case kVhdStreamIpStandard: *value = kVhdStandardNone; return kVhdOk;
    default: return kVhdInvalidProperty;
  }
}

ULONG VHD_SetStreamProperty(HANDLE stream, ULONG property, ULONG value) {
  std::shared_ptr<Stream> s = FindStream(stream);
  if (!s) return kVhdInvalidHandle;
  if (CardGone(s->board->card)) return kVhdGone;
  {
    std::lock_guard<std::mutex> g(s->lock);
    s->properties[property] = value;
  }
  // Kept in the card's bag too, so that tests read what the stream runs on.
  s->board->card->PropertySet(s->name + "." + Hex(property), value);
  return kVhdOk;
}

ULONG VHD_StartStream(HANDLE stream) {
  std::shared_ptr<Stream> s = FindStream(stream);
  if (!s) return kVhdInvalidHandle;
  Card* card = s->board->card;
  if (CardGone(card)) return kVhdGone;
  ULONG divisor = 0;
  BoardGet(card, kVhdBoardClockDivisor, &divisor);
  std::lock_guard<std::mutex> g(s->lock);
  if (s->started) return kVhdFailed;
  bool bad = false;
  const simcard::Raster* raster = StartRaster(*s, divisor, &bad);
  if (bad) return kVhdInvalidArgument;
  const ULONG layout = StreamProperty(*s, kVhdStreamLayout, kVhdLayoutPacked);
  simcard::ChannelConfig config;
  config.raster = raster;
  config.packing = layout == kVhdLayoutPlanar10 ? simcard::Packing::PLANAR10 : simcard::Packing::UYVY;
  config.twoField = layout != kVhdLayoutPlanar10;
  if (layout == kVhdLayoutKeyed) config.twoField = true;
  const simcard::Raster* shape = raster ? raster : s->connector[0]->DetectedRaster();
  if (shape && layout == kVhdLayoutKeyed) config.rowBytes = shape->width * 4;
  config.extraLines = shape && shape->height == 486 && layout != kVhdLayoutPlanar10 ? 1 : 0;
  config.audioChannels = s->dv ? 8 : (s->mode == kVhdModeSdiNoAudio ? 0 : 16);
  // Inputs carry 24-bit embedded audio (HDMI 16-bit PCM); the embedder of
  // an output carries the 16-bit samples the plug-ins give it.
  config.audioBits = s->dv || !s->input ? 16 : 24;
  config.slots = s->input ? 4 : static_cast<int>(std::clamp<ULONG>(StreamProperty(*s, kVhdStreamBufferDepth, 1), 1, 16)) + 2;
  config.depth = s->board->rig->depth();
  int64_t strict = 0;
  card->PropertyGet("strict_poison", &strict);
  config.strictPoison = strict != 0;
  for (int l = 0; l < s->links; ++l) {
    if (!config.raster && s->connector[l]->IsInput()) {
      config.raster = s->connector[l]->DetectedRaster();
      if (!config.raster) {
        for (int k = 0; k < l; ++k) s->connector[k]->Stop();
        return kVhdNoSignal;
      }
    }
    const simcard::Result r = s->connector[l]->Start(config);
    if (r != simcard::Result::Ok) {
      for (int k = 0; k < l; ++k) s->connector[k]->Stop();
      return r == simcard::Result::Invalid ? (s->connector[l]->Running() ? kVhdBusy : kVhdFailed) : FromResult(r);
    }
  }
  s->started = true;
  s->slotsLocked = 0;
  s->counter = 0;
  return kVhdOk;
}

ULONG VHD_StopStream(HANDLE stream) {
  std::shared_ptr<Stream> s = FindStream(stream);
  if (!s) return kVhdInvalidHandle;
  std::lock_guard<std::mutex> g(s->lock);
  if (!s->started) return kVhdNotStarted;
  for (int l = 0; l < s->links; ++l) s->connector[l]->Stop();
  s->started = false;
  return CardGone(s->board->card) ? kVhdGone : kVhdOk;
}

// --- slots ---------------------------------------------------------------------------------

ULONG VHD_LockSlotHandle(HANDLE stream, HANDLE* slot) {
  if (!slot) return kVhdInvalidHandle;
  *slot = nullptr;
  std::shared_ptr<Stream> s = FindStream(stream);
  if (!s) return kVhdInvalidHandle;
  int timeout;
  {
    std::lock_guard<std::mutex> g(s->lock);
    if (!s->started) return CardGone(s->board->card) ? kVhdGone : kVhdNotStarted;
    int64_t card = 100;  // the card's default, unless its bag names another
    s->board->card->PropertyGet("slot_timeout_ms", &card);
    timeout = static_cast<int>(std::min<ULONG>(StreamProperty(*s, kVhdStreamSlotTimeout, static_cast<ULONG>(card)), 60000));
  }
  auto rec = std::make_shared<SlotRecord>();
  rec->stream = s;
  for (int l = 0; l < s->links; ++l) {
    const simcard::Result r = s->input ? s->connector[l]->Lock(timeout, &rec->slot[l]) : s->connector[l]->Acquire(timeout, &rec->slot[l]);
    if (r != simcard::Result::Ok) {
      for (int k = 0; k < l; ++k) s->input ? s->connector[k]->Unlock(rec->slot[k]) : s->connector[k]->Release(rec->slot[k]);
      return FromResult(r);
    }
  }
  {
    std::lock_guard<std::mutex> g(s->lock);
    rec->counter = s->input ? rec->slot[0]->boundary : s->slotsLocked;
    s->counter = rec->counter;
    ++s->slotsLocked;
  }
  *slot = H().Add(H().slots, std::move(rec));
  return kVhdOk;
}

namespace {

ULONG SlotGiveBack(HANDLE slot, bool send) {
  std::shared_ptr<SlotRecord> rec = H().Take(H().slots, slot);
  if (!rec) return kVhdInvalidHandle;
  Stream& s = *rec->stream;
  ULONG result = kVhdOk;
  for (int l = 0; l < s.links; ++l) {
    const simcard::Result r = s.input ? s.connector[l]->Unlock(rec->slot[l])
                              : send  ? s.connector[l]->Submit(rec->slot[l])
                                      : s.connector[l]->Release(rec->slot[l]);
    if (r != simcard::Result::Ok && result == kVhdOk) result = FromResult(r);
  }
  return result;
}

}  // namespace

ULONG VHD_UnlockSlotHandle(HANDLE slot) { return SlotGiveBack(slot, true); }
ULONG VHD_ReleaseSlotHandle(HANDLE slot) { return SlotGiveBack(slot, false); }

ULONG VHD_GetSlotBuffer(HANDLE slot, ULONG bufferIndex, BYTE** buffer, ULONG* size) {
  std::shared_ptr<SlotRecord> rec = FindSlot(slot);
  if (!rec || !buffer || !size) return kVhdInvalidHandle;
  if (bufferIndex >= static_cast<ULONG>(rec->stream->links)) return kVhdInvalidIndex;
  simcard::Slot* s = rec->slot[bufferIndex];
  if (s->videoBytes > 0xFFFFFFFFull) return kVhdFailed;
  *buffer = s->video[0];
  *size = static_cast<ULONG>(s->videoBytes);
  return kVhdOk;
}

ULONG VHD_GetSlotTimestamp(HANDLE slot, ULONG* stamp) {
  std::shared_ptr<SlotRecord> rec = FindSlot(slot);
  if (!rec || !stamp) return kVhdInvalidHandle;
  *stamp = static_cast<ULONG>(static_cast<uint64_t>(rec->slot[0]->hwTimeNs / 1000));
  return kVhdOk;
}

ULONG VHD_SlotExtractTimecode(HANDLE slot, VHD_TIMECODE* timecode) {
  std::shared_ptr<SlotRecord> rec = FindSlot(slot);
  if (!rec || !timecode) return kVhdInvalidHandle;
  const simcard::Slot& s = *rec->slot[0];
  for (const simcard::AncPacket& p : s.anc) {
    simcard::Timecode tc;
    int kind = -1;
    if (!simcard::AtcRead(p, &tc, &kind) || static_cast<ULONG>(kind) != timecode->source) continue;
    timecode->hours = static_cast<uint8_t>(tc.hours);
    timecode->minutes = static_cast<uint8_t>(tc.minutes);
    timecode->seconds = static_cast<uint8_t>(tc.seconds);
    timecode->frames = static_cast<uint8_t>(tc.frames);
    timecode->field = (s.tc.flags & 0x300) == 0x100 ? 1 : 0;
    return kVhdOk;
  }
  return kVhdFailed;
}

ULONG VHD_SlotEmbedTimecode(HANDLE slot, VHD_TIMECODE* timecode) {
  std::shared_ptr<SlotRecord> rec = FindSlot(slot);
  if (!rec || !timecode) return kVhdInvalidHandle;
  if (rec->stream->input || timecode->source > 3) return kVhdInvalidArgument;
  simcard::Slot& s = *rec->slot[0];
  simcard::Timecode tc{};
  tc.hours = timecode->hours;
  tc.minutes = timecode->minutes;
  tc.seconds = timecode->seconds;
  tc.frames = timecode->frames;
  s.anc.erase(std::remove_if(s.anc.begin(), s.anc.end(), [](const simcard::AncPacket& p) { return p.did == 0x60 && p.sdid == 0x60; }),
              s.anc.end());
  s.anc.push_back(simcard::AtcPacket(9, tc, static_cast<int>(timecode->source)));
  s.tc = tc;
  return kVhdOk;
}

ULONG VHD_SlotExtractAudio(HANDLE slot, VHD_AUDIOINFO* info) {
  std::shared_ptr<SlotRecord> rec = FindSlot(slot);
  if (!rec || !info) return kVhdInvalidHandle;
  const simcard::ChannelConfig config = rec->stream->connector[0]->Config();
  const simcard::Slot& s = *rec->slot[0];
  const int samples = s.audioSamples;
  for (int k = 0; k < 16; ++k) {
    VHD_AUDIOCHANNEL& c = AudioChannel(*info, k);
    if (c.mode == 0 || !c.data) continue;
    const int bytes = FormatBytes(c.bufferFormat);
    const int per = c.mode == 2 ? 2 : 1;
    if (bytes == 0) return kVhdInvalidArgument;
    const uint64_t need = static_cast<uint64_t>(samples) * static_cast<uint64_t>(bytes * per);
    if (need > c.dataSize) return kVhdBufferTooSmall;
    for (int i = 0; i < samples; ++i)
      for (int p = 0; p < per; ++p) {
        const int ch = k + p;
        const int32_t v = ch < config.audioChannels ? SampleAt(s, config.audioChannels, config.audioBits, i, ch) : 0;
        BufferSampleSet(c.data + (static_cast<size_t>(i) * static_cast<size_t>(per) + static_cast<size_t>(p)) * static_cast<size_t>(bytes),
                        c.bufferFormat, v);
      }
    c.dataSize = static_cast<uint32_t>(need);
  }
  return kVhdOk;
}

ULONG VHD_SlotEmbedAudio(HANDLE slot, VHD_AUDIOINFO* info) {
  std::shared_ptr<SlotRecord> rec = FindSlot(slot);
  if (!rec || !info) return kVhdInvalidHandle;
  if (rec->stream->input) return kVhdInvalidArgument;
  const simcard::ChannelConfig config = rec->stream->connector[0]->Config();
  simcard::Slot& s = *rec->slot[0];
  const int containerBytes = config.audioBits == 16 ? 2 : config.audioBits == 24 ? 3 : 4;
  const int capacity =
      config.audioChannels > 0 ? static_cast<int>(s.audioCapacity / static_cast<size_t>(config.audioChannels * containerBytes)) : 0;
  int samples = 0;
  for (int k = 0; k < 16; ++k) {
    const VHD_AUDIOCHANNEL& c = AudioChannel(*info, k);
    if (c.mode == 0 || !c.data) continue;
    const int bytes = FormatBytes(c.bufferFormat) * (c.mode == 2 ? 2 : 1);
    if (bytes == 0 || k >= config.audioChannels) return kVhdInvalidArgument;
    const int n = static_cast<int>(c.dataSize / static_cast<uint32_t>(bytes));
    if (n > capacity) return kVhdBufferTooSmall;
    samples = std::max(samples, n);
  }
  std::memset(s.audio, 0, static_cast<size_t>(samples) * static_cast<size_t>(config.audioChannels * containerBytes));
  for (int k = 0; k < 16; ++k) {
    const VHD_AUDIOCHANNEL& c = AudioChannel(*info, k);
    if (c.mode == 0 || !c.data) continue;
    const int bytes = FormatBytes(c.bufferFormat);
    const int per = c.mode == 2 ? 2 : 1;
    const int n = static_cast<int>(c.dataSize / static_cast<uint32_t>(bytes * per));
    for (int i = 0; i < n; ++i)
      for (int p = 0; p < per && k + p < config.audioChannels; ++p)
        SampleSet(s, config.audioChannels, config.audioBits, i, k + p,
                  BufferSampleGet(c.data + (static_cast<size_t>(i) * static_cast<size_t>(per) + static_cast<size_t>(p)) * static_cast<size_t>(bytes),
                                  c.bufferFormat));
  }
  s.audioSamples = samples;
  return kVhdOk;
}

ULONG VHD_GetSlotDvAudioInfo(HANDLE slot, ULONG* present, ULONG* format, ULONG* flags) {
  std::shared_ptr<SlotRecord> rec = FindSlot(slot);
  if (!rec || !present || !format || !flags) return kVhdInvalidHandle;
  const simcard::ChannelConfig config = rec->stream->connector[0]->Config();
  *present = config.audioChannels > 0 && rec->slot[0]->audioSamples > 0 ? 1 : 0;
  *format = 1;  // PCM
  *flags = 0;
  return kVhdOk;
}

ULONG VHD_SlotExtractDvPCMAudio(HANDLE slot, ULONG, ULONG channelMask, BYTE* buffer, ULONG* size) {
  std::shared_ptr<SlotRecord> rec = FindSlot(slot);
  if (!rec || !size) return kVhdInvalidHandle;
  const simcard::ChannelConfig config = rec->stream->connector[0]->Config();
  const simcard::Slot& s = *rec->slot[0];
  std::vector<int> channels;
  for (int ch = 0; ch < config.audioChannels && ch < 32; ++ch)
    if (channelMask & (1u << ch)) channels.push_back(ch);
  const uint64_t need = static_cast<uint64_t>(s.audioSamples) * channels.size() * 2;
  if (!buffer) {
    *size = static_cast<ULONG>(need);
    return kVhdOk;
  }
  if (*size < need) return kVhdBufferTooSmall;
  uint8_t* out = buffer;
  for (int i = 0; i < s.audioSamples; ++i)
    for (int ch : channels) {
      const int16_t v = static_cast<int16_t>(SampleAt(s, config.audioChannels, config.audioBits, i, ch) >> 8);
      std::memcpy(out, &v, 2);
      out += 2;
    }
  *size = static_cast<ULONG>(need);
  return kVhdOk;
}

ULONG VHD_SlotAncGetNbPackets(HANDLE slot, int line, ULONG ancStream, int* count) {
  std::shared_ptr<SlotRecord> rec = FindSlot(slot);
  if (!rec || !count) return kVhdInvalidHandle;
  const simcard::Slot& s = *rec->slot[0];
  *count = 0;
  if (ancStream != (SdRaster(s) ? 1u : 0u)) return kVhdOk;  // SD pictures carry their packets in stream 1
  for (const simcard::AncPacket& p : s.anc) *count += p.line == line ? 1 : 0;
  return kVhdOk;
}

ULONG VHD_SlotAncGetPacket(HANDLE slot, int line, ULONG ancStream, int index, VHD_ANCPACKET** packet) {
  std::shared_ptr<SlotRecord> rec = FindSlot(slot);
  if (!rec || !packet) return kVhdInvalidHandle;
  *packet = nullptr;
  const simcard::Slot& s = *rec->slot[0];
  if (ancStream != (SdRaster(s) ? 1u : 0u) || index < 0) return kVhdInvalidIndex;
  int seen = 0;
  for (const simcard::AncPacket& p : s.anc) {
    if (p.line != line || seen++ != index) continue;
    auto holder = std::make_unique<PacketHolder>();
    for (uint8_t b : p.data) holder->words.push_back(simcard::AncWord(b));
    holder->packet.did = p.did;
    holder->packet.sdid = p.sdid;
    holder->packet.dataCount = static_cast<uint8_t>(std::min<size_t>(p.data.size(), 255));
    holder->packet.userData = holder->words.data();
    *packet = &holder->packet;
    std::lock_guard<std::mutex> g(rec->stream->lock);
    rec->packets.push_back(std::move(holder));
    return kVhdOk;
  }
  return kVhdInvalidIndex;
}

ULONG VHD_SlotAncAllocatePacket(HANDLE slot, BYTE dataCount, VHD_ANCPACKET** packet) {
  std::shared_ptr<SlotRecord> rec = FindSlot(slot);
  if (!rec || !packet) return kVhdInvalidHandle;
  auto holder = std::make_unique<PacketHolder>();
  holder->words.assign(dataCount, 0);
  holder->packet.dataCount = dataCount;
  holder->packet.userData = holder->words.data();
  *packet = &holder->packet;
  std::lock_guard<std::mutex> g(rec->stream->lock);
  rec->packets.push_back(std::move(holder));
  return kVhdOk;
}

ULONG VHD_SlotAncInsertPacket(HANDLE slot, int line, ULONG, int, VHD_ANCPACKET* packet) {
  std::shared_ptr<SlotRecord> rec = FindSlot(slot);
  if (!rec || !packet) return kVhdInvalidHandle;
  if (rec->stream->input || (packet->dataCount > 0 && !packet->userData) || line < 0) return kVhdInvalidArgument;
  simcard::AncPacket p;
  p.line = line;
  p.did = packet->did;
  p.sdid = packet->sdid;
  // The words are checked as the card's serialiser would: a word whose
  // parity bits do not match its byte damages the packet (its checksum
  // fails at the receiver).
  for (int i = 0; i < packet->dataCount; ++i) {
    const uint16_t w = packet->userData[i];
    p.data.push_back(static_cast<uint8_t>(w));
    if ((w & 0x3FF) != simcard::AncWord(static_cast<uint8_t>(w))) p.checksumOk = false;
  }
  rec->slot[0]->anc.push_back(std::move(p));
  return kVhdOk;
}

ULONG VHD_SlotEmbedClosedCaptions(HANDLE slot, void* captionRecord) {
  std::shared_ptr<SlotRecord> rec = FindSlot(slot);
  if (!rec || !captionRecord) return kVhdInvalidHandle;
  if (rec->stream->input) return kVhdInvalidArgument;
  const uint8_t* r = static_cast<const uint8_t*>(captionRecord);
  std::memcpy(rec->slot[0]->cc, r + 16, 4);
  return kVhdOk;
}

ULONG VHD_GetNbSamples(ULONG standard, ULONG clockDivisor, ULONG, ULONG counter) {
  const simcard::Raster* r = simcard::RasterFind(VhdStandardFormat(standard, clockDivisor));
  return r ? static_cast<ULONG>(simcard::AudioSamplesInFrame(counter, r->rateNum, r->rateDen)) : 0;
}

ULONG VHD_GetBlockSize(ULONG bufferFormat, ULONG channelMode) {
  return static_cast<ULONG>(FormatBytes(bufferFormat) * (channelMode == 2 ? 2 : 1));
}

// --- ST 2110 -------------------------------------------------------------------------------

ULONG VHD_ST2110_20_AutoDetect(HANDLE stream, ULONG property, ULONG* value) {
  std::shared_ptr<Stream> s = FindStream(stream);
  if (!s || !value) return kVhdInvalidHandle;
  if (CardGone(s->board->card)) return kVhdGone;
  if (property == kVhdStreamIpStandard) {
    const simcard::Raster* r = s->connector[0]->DetectedRaster();
    *value = r ? VhdFormatStandard(r->format, nullptr) : kVhdStandardNone;
    return kVhdOk;
  }
  if (property == kVhdStreamIpStandard + 1 || property == kVhdStreamIpStandard + 2) return *value = 0, kVhdOk;
  return kVhdInvalidProperty;
}

namespace {

std::string EthKey(ULONG port, const std::string& what) { return "eth" + std::to_string(port) + "." + what; }

}  // namespace

ULONG VHD_EnableDHCP(HANDLE board, ULONG port) {
  std::shared_ptr<Board> b = FindBoard(board);
  if (!b) return kVhdInvalidHandle;
  if (CardGone(b->card)) return kVhdGone;
  b->card->PropertySet(EthKey(port, "dhcp"), 1);
  std::lock_guard<std::mutex> g(g_dhcpLock);
  g_dhcpSince[{b->card, port}] = std::chrono::steady_clock::now();
  return kVhdOk;
}

ULONG VHD_DisableDHCP(HANDLE board, ULONG port) {
  std::shared_ptr<Board> b = FindBoard(board);
  if (!b) return kVhdInvalidHandle;
  if (CardGone(b->card)) return kVhdGone;
  b->card->PropertySet(EthKey(port, "dhcp"), 0);
  std::lock_guard<std::mutex> g(g_dhcpLock);
  g_dhcpSince.erase({b->card, port});
  return kVhdOk;
}

// The card's DHCP server answers "dhcp_delay_ms" after the request (none
// without that key) with the address "dhcp_address".
ULONG VHD_GetDHCPStatus(HANDLE board, ULONG port, ULONG status[2]) {
  std::shared_ptr<Board> b = FindBoard(board);
  if (!b || !status) return kVhdInvalidHandle;
  if (CardGone(b->card)) return kVhdGone;
  int64_t on = 0, delay = -1;
  b->card->PropertyGet(EthKey(port, "dhcp"), &on);
  b->card->PropertyGet("dhcp_delay_ms", &delay);
  status[0] = on ? 1 : 0;
  status[1] = 0;
  if (!on || delay < 0) return kVhdOk;
  std::chrono::steady_clock::time_point since;
  {
    std::lock_guard<std::mutex> g(g_dhcpLock);
    auto it = g_dhcpSince.find({b->card, port});
    if (it == g_dhcpSince.end()) return kVhdOk;
    since = it->second;
  }
  if (std::chrono::steady_clock::now() - since < std::chrono::milliseconds(delay)) return kVhdOk;
  int64_t address = 0;
  b->card->PropertyGet("dhcp_address", &address);
  int64_t held = 0;
  if (!b->card->PropertyGet(EthKey(port, std::to_string(kVhdEthAddress)), &held) || held != address)
    b->card->PropertySet(EthKey(port, std::to_string(kVhdEthAddress)), address);
  status[1] = 1;
  return kVhdOk;
}

ULONG VHD_GetEthernetPortProperty(HANDLE board, ULONG port, ULONG property, ULONG* value) {
  std::shared_ptr<Board> b = FindBoard(board);
  if (!b || !value) return kVhdInvalidHandle;
  if (CardGone(b->card)) return kVhdGone;
  int64_t v = 0;
  if (!b->card->PropertyGet(EthKey(port, std::to_string(property)), &v)) return kVhdInvalidProperty;
  *value = static_cast<ULONG>(v);
  return kVhdOk;
}

ULONG VHD_SetEthernetPortProperty(HANDLE board, ULONG port, ULONG property, ULONG value) {
  std::shared_ptr<Board> b = FindBoard(board);
  if (!b) return kVhdInvalidHandle;
  if (CardGone(b->card)) return kVhdGone;
  b->card->PropertySet(EthKey(port, std::to_string(property)), value);
  return kVhdOk;
}

ULONG VHD_JoinMulticastGroup(HANDLE board, ULONG port, ULONG group) {
  std::shared_ptr<Board> b = FindBoard(board);
  if (!b) return kVhdInvalidHandle;
  if (CardGone(b->card)) return kVhdGone;
  b->card->PropertySet(EthKey(port, "join"), group);
  return kVhdOk;
}
