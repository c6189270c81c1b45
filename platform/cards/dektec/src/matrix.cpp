// The DekTec library's matrix interface over the simulated card core: row 0
// of a process runs its port's connector, whose callback thread calls the
// registered function once per period with that period's frame.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "library.h"
#include "simcard/audio.h"
#include "simcard/picture.h"

namespace Dtapi {
namespace lib {

namespace {

constexpr int kChannels = 16;            // embedded channels of a port
constexpr int kServices = kChannels / 2;  // channel pairs
constexpr int kGroups = 4;               // audio groups of four channels
constexpr int kChannelCapacity = 2048;   // samples a channel buffer holds (23.98: 2002)
// Free-running clock: how long an output row the callback leaves alone
// waits for the callback to find something to play before it goes out
// black (real time; the producer of its frames is the slowest party).
constexpr int kIdleWaitMs = 5000;
constexpr uint32_t kBlackWord = 0x10801080;  // U 0x80, Y 0x10, V 0x80, Y 0x10
constexpr size_t kSentinelBytes = 16;

// The run whose callback this thread is in (null outside callbacks).
thread_local const void* tls_callbackOf = nullptr;

}  // namespace

// What a started process's callbacks use; made by the start, gone at the
// stop (after the callback thread ended).
struct Run {
  std::shared_ptr<simcard::Rig> rig;
  simcard::Card* card = nullptr;
  simcard::Connector* connector = nullptr;
  const simcard::Raster* raster = nullptr;
  bool input = false;
  bool freeClock = false;
  simcard::Depth depth = simcard::Depth::Full;
  DtMxCallbackFunc func = nullptr;
  void* opaque = nullptr;
  bool audio = false;       // the row carries audio
  bool deEmbedAll = false;  // input: every pair it carries
  unsigned groups = 0;      // output: the audio groups, a bit each
  std::atomic<bool> stopping{false};

  // The callback thread's own.
  DtMxFrame frame{};
  DtMxRowData row{};
  DtMxData data{};
  DtMxAudioService services[kServices]{};
  DtMxAudioChannel channels[kChannels]{};
  // Output channel samples: two sets used in turn, so that a pointer kept
  // from one call still reads the poison of its set during the next.
  std::vector<int32_t> scratch;
  int32_t* channelSet = nullptr;
  simcard::Slot* slot = nullptr;
  int wanted = 0;
  bool committed = false;
  int64_t lastBoundary = -1;
  int64_t calls = 0;

  void Call(simcard::Slot* s);
  void InputCall(simcard::Slot* s);
  void OutputCall(simcard::Slot* s);
  void FrameClear();
  void VideoMap(simcard::Slot& s);
  void OutputAudioPrepare();
  void OutputAudioToSlot(simcard::Slot& s);
  void BlackFill(simcard::Slot& s);
  uint8_t* Sentinel() { return frame.m_Video[0].m_Planes[0].m_pBuf; }
};

void Run::FrameClear() {
  frame = DtMxFrame{};
  frame.m_Audio.m_Services = services;
  frame.m_Audio.m_NumServices = 0;
  frame.m_Audio.m_Channels = channels;
  frame.m_Audio.m_NumChannels = 0;
  frame.m_Audio.m_pLib = this;
  row.m_CurFrame = &frame;
  row.m_RowId = 0;
  data.m_Rows = &row;
  data.m_NumRows = 1;
  data.m_Phase = calls;
}

// The slot's picture as field buffers: the top rows first, whatever the
// order the core stores the fields in (it numbers them by time).
void Run::VideoMap(simcard::Slot& s) {
  const simcard::Layout& l = s.layout;
  const int rb = l.RowBytes();
  auto field = [&](DtMxVideoBuf& v, uint8_t* p, int lines) {
    v.m_Planes[0] = DtMxPlaneBuf{p, lines * rb, rb, 0, lines};
    v.m_NumPlanes = 1;
    v.m_PixelFormat = DTAPI_PXFMT_UYVY422_8B;
    v.m_Scaling = DTAPI_SCALING_OFF;
    v.m_Width = l.width;
    v.m_Height = lines;
  };
  if (l.twoField) {
    int top = (l.height + 1) / 2, bottom = l.height / 2;
    // The buffer's spare lines follow the field stored last.
    (l.fieldOrder == 2 ? top : bottom) += l.extraLines;
    field(frame.m_Video[0], s.video[0] + static_cast<size_t>(l.StoredRow(0)) * rb, top);
    field(frame.m_Video[1], s.video[0] + static_cast<size_t>(l.StoredRow(1)) * rb, bottom);
  } else {
    field(frame.m_Video[0], s.video[0], l.height + l.extraLines);
  }
}

void Run::Call(simcard::Slot* s) {
  tls_callbackOf = this;
  if (input)
    InputCall(s);
  else if (s)
    OutputCall(s);
  tls_callbackOf = nullptr;
}

void Run::InputCall(simcard::Slot* s) {
  FrameClear();
  ++calls;
  slot = s;
  if (!s) {
    frame.m_Status = DTAPI_E_NO_FRAME;
  } else {
    frame.m_Status = DTAPI_OK;
    frame.m_Frame = s->boundary;
    frame.m_RefTime = s->hwTimeNs;
    frame.m_NumLost = lastBoundary >= 0 ? std::max<int64_t>(0, s->boundary - lastBoundary - 1) : 0;
    lastBoundary = s->boundary;
    VideoMap(*s);
    int pairs = 0;
    if (audio && deEmbedAll) pairs = std::min(kServices, (connector->SignalAudioChannels() + 1) / 2);
    for (int k = 0; k < pairs; ++k) {
      DtMxAudioService& v = services[k];
      v = DtMxAudioService{};
      v.m_Valid = true;
      v.m_Type = DTAPI_SVCTYPE_PCM;
      v.m_ChanIdx[0] = 2 * k;
      v.m_ChanIdx[1] = 2 * k + 1;
      v.m_NumChanIdx = 2;
      v.m_BitsPerSample = 24;
      v.m_SampleRate = 48000;
      v.m_Index = k;
    }
    for (int c = 0; c < 2 * pairs; ++c) {
      channels[c] = DtMxAudioChannel{};
      channels[c].m_Index = c;
      channels[c].m_ServiceIdx = c / 2;
      channels[c].m_NumValid = s->audioSamples;
      channels[c].m_NumSamples = s->audioSamples;
    }
    frame.m_Audio.m_NumServices = pairs;
    frame.m_Audio.m_NumChannels = 2 * pairs;
  }
  func(&data, opaque);
  slot = nullptr;
}

void Run::OutputAudioPrepare() {
  for (int k = 0; k < kServices; ++k) {
    services[k] = DtMxAudioService{};
    services[k].m_Index = k;
  }
  for (int c = 0; c < kChannels; ++c) {
    DtMxAudioChannel& ch = channels[c];
    ch = DtMxAudioChannel{};
    ch.m_Index = c;
    ch.m_ServiceIdx = -1;
    ch.m_pBuf = channelSet + static_cast<size_t>(c) * kChannelCapacity;
    ch.m_BufSize = kChannelCapacity;
    const bool carried = audio && (groups & (1u << (c / 4))) != 0;
    ch.m_NumSamples = carried ? wanted : 0;
    std::fill_n(ch.m_pBuf, wanted, 0);
  }
  frame.m_Audio.m_NumServices = kServices;
  frame.m_Audio.m_NumChannels = kChannels;
  committed = false;
}

// The committed channels into the slot's 16 interleaved 32-bit channels;
// anything else is silence.
void Run::OutputAudioToSlot(simcard::Slot& s) {
  const int samples = std::min<int>(wanted, static_cast<int>(s.audioCapacity / (kChannels * 4)));
  auto* out = reinterpret_cast<int32_t*>(s.audio);
  std::fill_n(out, static_cast<size_t>(samples) * kChannels, 0);
  if (committed) {
    for (int c = 0; c < kChannels; ++c) {
      const DtMxAudioChannel& ch = channels[c];
      if (ch.m_ServiceIdx < 0 || ch.m_ServiceIdx >= kServices || !services[ch.m_ServiceIdx].m_Valid) continue;
      const int n = std::min({ch.m_NumValid, samples, ch.m_BufSize});
      for (int i = 0; i < n; ++i) out[static_cast<size_t>(i) * kChannels + c] = ch.m_pBuf[i];
    }
  }
  s.audioSamples = samples;
}

void Run::BlackFill(simcard::Slot& s) {
  const simcard::Layout& l = s.layout;
  auto fill = [](uint8_t* p, size_t bytes) {
    for (size_t i = 0; i + 4 <= bytes; i += 4) std::memcpy(p + i, &kBlackWord, 4);
  };
  if (depth == simcard::Depth::Full) {
    fill(s.video[0], s.videoBytes);
    return;
  }
  for (int r = 0; r < l.height; ++r) {
    if (r != 0 && !simcard::RowMarked(r)) continue;
    const simcard::RowRef ref = simcard::RowAt(l, s.video[0], r);
    fill(ref.seg[0], static_cast<size_t>(ref.bytes[0]));
  }
}

void Run::OutputCall(simcard::Slot* s) {
  const int64_t index = calls++;
  wanted = simcard::AudioSamplesInFrame(index, raster->rateNum, raster->rateDen);
  channelSet = scratch.data() + static_cast<size_t>(index & 1) * kChannels * kChannelCapacity;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIdleWaitMs);
  for (;;) {
    FrameClear();
    frame.m_Status = DTAPI_OK;
    frame.m_Frame = index;
    frame.m_RefTime = raster->FrameNs(index);
    VideoMap(*s);
    OutputAudioPrepare();
    simcard::FillPoison(Sentinel(), kSentinelBytes);
    func(&data, opaque);
    const bool drawn = !simcard::PoisonIntact(Sentinel(), kSentinelBytes);
    if (drawn || committed || !freeClock || stopping.load(std::memory_order_acquire) ||
        std::chrono::steady_clock::now() >= giveUp) {
      if (!drawn) BlackFill(*s);
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  OutputAudioToSlot(*s);
  // The channel buffers were the callback's only during the call.
  simcard::FillPoison(reinterpret_cast<uint8_t*>(channelSet), size_t{kChannels} * kChannelCapacity * sizeof(int32_t));
  s->anc.clear();
  s->tc = simcard::Timecode{};
  s->tc.flags = simcard::kTimecodeInvalid;
  s->frame = -1;
}

namespace {

DTAPI_RESULT FromResult(simcard::Result r) {
  switch (r) {
    case simcard::Result::Ok: return DTAPI_OK;
    case simcard::Result::Gone: return DTAPI_E_DEVICE;
    case simcard::Result::Busy: return DTAPI_E_IN_USE;
    default: return DTAPI_E_NOT_SUPPORTED;
  }
}

// What the library carries of a row's configuration.
DTAPI_RESULT ConfigCheck(const DtMxRowConfig& c, bool input) {
  if (!c.m_Enable || c.m_RowSize != 1 || !c.m_VideoEnable) return DTAPI_E_NOT_SUPPORTED;
  if (c.m_VidPixelFormat != DTAPI_PXFMT_UYVY422_8B || c.m_VidScaling != DTAPI_SCALING_OFF ||
      c.m_VidLineAlignment != DTAPI_LINEALIGN_NONE)
    return DTAPI_E_NOT_SUPPORTED;
  if (c.m_VidStartLine1 != 1 || c.m_VidStartLine2 != 1 || c.m_VidNumLines1 != -1 || c.m_VidNumLines2 != -1)
    return DTAPI_E_NOT_SUPPORTED;
  if (c.m_AudioEnable && c.m_AudioOutputMode != 0) return DTAPI_E_NOT_SUPPORTED;
  if (c.m_NumAudioGroups < 0 || c.m_NumAudioGroups > kGroups || (input && c.m_NumAudioGroups > 0))
    return DTAPI_E_INVALID_ARG;
  for (int i = 0; i < c.m_NumAudioGroups; ++i) {
    const DtMxAudioConfig& g = c.m_AudioGroups[i];
    if (g.m_Index < 0 || g.m_Index >= kGroups || g.m_Passthrough || g.m_Delay != 0) return DTAPI_E_INVALID_ARG;
  }
  return DTAPI_OK;
}

}  // namespace

struct ProcessState {
  std::mutex control;  // one call at a time; never taken by a callback
  std::shared_ptr<PortState> port;
  bool portInput = false;
  bool haveConfig = false;
  DtMxRowConfig config;
  DtMxCallbackFunc func = nullptr;
  void* opaque = nullptr;
  std::unique_ptr<Run> run;

  DTAPI_RESULT StopLocked();
};

DTAPI_RESULT ProcessState::StopLocked() {
  if (!run) return DTAPI_OK;
  if (tls_callbackOf == run.get()) return DTAPI_E_IN_CALLBACK;
  run->stopping.store(true, std::memory_order_release);
  run->connector->StopCallbacks();
  run->connector->Stop();
  const DTAPI_RESULT r = CardGone(run->card);
  run.reset();
  return r;
}

}  // namespace lib

// --- the services of a frame ------------------------------------------------------------

bool DtMxRowConfig::AudioGroupAdd(const DtMxAudioConfig& entry) {
  if (m_NumAudioGroups < 0 || m_NumAudioGroups >= 4) return false;
  m_AudioGroups[m_NumAudioGroups++] = entry;
  return true;
}

bool DtMxAudioService::ChannelAdd(int channel) {
  if (m_NumChanIdx < 0 || m_NumChanIdx >= 4) return false;
  m_ChanIdx[m_NumChanIdx++] = channel;
  return true;
}

DTAPI_RESULT DtMxAudioService::ApplyChanges() {
  if (m_Type != DTAPI_SVCTYPE_PCM || m_NonPcm || m_SampleRate != 48000) return DTAPI_E_INVALID_ARG;
  if (m_BitsPerSample != 16 && m_BitsPerSample != 24 && m_BitsPerSample != 32) return DTAPI_E_INVALID_ARG;
  if (m_NumChanIdx < 1 || m_NumChanIdx > 4) return DTAPI_E_INVALID_ARG;
  for (int i = 0; i < m_NumChanIdx; ++i)
    if (m_ChanIdx[i] < 0 || m_ChanIdx[i] >= lib::kChannels) return DTAPI_E_INVALID_ARG;
  return DTAPI_OK;
}

DTAPI_RESULT DtMxAudioData::GetPcm(int service, uint8_t* buffer, int& bytesInSamplesOut, int width) const {
  const int room = bytesInSamplesOut;
  bytesInSamplesOut = 0;
  const auto* run = static_cast<const lib::Run*>(m_pLib);
  if (!run || !run->input || !run->slot || lib::tls_callbackOf != run) return DTAPI_E_NOT_SET_UP;
  if (!buffer || room < 0 || (width != 16 && width != 24 && width != 32)) return DTAPI_E_INVALID_ARG;
  if (service < 0 || service >= m_NumServices || !m_Services[service].m_Valid) return DTAPI_E_INVALID_ARG;
  const DtMxAudioService& v = m_Services[service];
  if (v.m_NumChanIdx < 1 || v.m_NumChanIdx > 4) return DTAPI_E_INVALID_ARG;
  for (int k = 0; k < v.m_NumChanIdx; ++k)
    if (v.m_ChanIdx[k] < 0 || v.m_ChanIdx[k] >= lib::kChannels) return DTAPI_E_INVALID_ARG;
  const simcard::Slot& s = *run->slot;
  const int bytes = width / 8;
  const int frameBytes = v.m_NumChanIdx * bytes;
  const int samples = std::min(s.audioSamples, room / frameBytes);
  if (samples <= 0 && s.audioSamples > 0) return DTAPI_E_BUF_TOO_SMALL;
  const auto* in = reinterpret_cast<const int32_t*>(s.audio);
  uint8_t* out = buffer;
  for (int i = 0; i < samples; ++i)
    for (int k = 0; k < v.m_NumChanIdx; ++k) {
      const int32_t x = in[static_cast<size_t>(i) * lib::kChannels + v.m_ChanIdx[k]];
      const uint32_t u = static_cast<uint32_t>(x) >> (32 - width);
      for (int b = 0; b < bytes; ++b) *out++ = static_cast<uint8_t>(u >> (8 * b));
    }
  bytesInSamplesOut = samples * v.m_NumChanIdx;
  return DTAPI_OK;
}

DTAPI_RESULT DtMxAudioData::CommitChanges() {
  auto* run = static_cast<lib::Run*>(m_pLib);
  if (!run || run->input || lib::tls_callbackOf != run) return DTAPI_E_NOT_SET_UP;
  for (int c = 0; c < m_NumChannels; ++c) {
    const DtMxAudioChannel& ch = m_Channels[c];
    if (ch.m_ServiceIdx < 0) continue;
    if (ch.m_ServiceIdx >= m_NumServices || ch.m_NumValid < 0 || ch.m_NumValid > ch.m_BufSize) return DTAPI_E_INVALID_ARG;
  }
  run->committed = true;
  return DTAPI_OK;
}

// --- the process --------------------------------------------------------------------------

DtMxProcess::DtMxProcess() : impl_(std::make_unique<lib::ProcessState>()) {}

DtMxProcess::~DtMxProcess() { Stop(); }

namespace {

DTAPI_RESULT RowAttach(lib::ProcessState& p, int row, const DtMxPort& port, bool input,
                       const std::shared_ptr<lib::PortState>& state) {
  if (row != 0) return DTAPI_E_INVALID_ROW;
  if (!state) return DTAPI_E_INVALID_ARG;
  if (state->input != input) return DTAPI_E_NO_SUCH_PORT;
  std::lock_guard<std::mutex> g(p.control);
  if (p.run) return DTAPI_E_STARTED;
  p.port = state;
  p.portInput = input;
  (void)port;
  return DTAPI_OK;
}

}  // namespace

DTAPI_RESULT DtMxProcess::AttachRowToInput(int row, const DtMxPort& port) {
  return RowAttach(*impl_, row, port, true, port.impl_);
}

DTAPI_RESULT DtMxProcess::AttachRowToOutput(int row, const DtMxPort& port, int delay) {
  if (delay != 0) return DTAPI_E_NOT_SUPPORTED;
  return RowAttach(*impl_, row, port, false, port.impl_);
}

DTAPI_RESULT DtMxProcess::SetRowConfig(int row, const DtMxRowConfig& config) {
  if (row != 0) return DTAPI_E_INVALID_ROW;
  std::lock_guard<std::mutex> g(impl_->control);
  if (impl_->run) return DTAPI_E_STARTED;
  impl_->config = config;
  impl_->haveConfig = true;
  return DTAPI_OK;
}

DTAPI_RESULT DtMxProcess::AddMatrixCbFunc(DtMxCallbackFunc func, void* opaque) {
  if (!func) return DTAPI_E_INVALID_ARG;
  std::lock_guard<std::mutex> g(impl_->control);
  if (impl_->run) return DTAPI_E_STARTED;
  impl_->func = func;
  impl_->opaque = opaque;
  return DTAPI_OK;
}

DTAPI_RESULT DtMxProcess::Start() {
  lib::ProcessState& p = *impl_;
  std::lock_guard<std::mutex> g(p.control);
  if (p.run) return DTAPI_E_STARTED;
  if (!p.port || !p.haveConfig || !p.func) return DTAPI_E_NOT_SET_UP;
  if (DTAPI_RESULT r = lib::ConfigCheck(p.config, p.portInput)) return r;
  {
    std::lock_guard<std::mutex> d(p.port->device->lock);
    if (!p.port->device->attached) return DTAPI_E_NOT_ATTACHED;
  }
  simcard::Card& card = *p.port->card;
  if (DTAPI_RESULT r = lib::CardGone(&card)) return r;
  simcard::Connector* connector = p.port->connector;
  // The port's standard as set; an input never set runs at its signal's,
  // and without one (or an output never set) at 525 lines.
  const simcard::Raster* raster = lib::StandardRaster(lib::PortStandardGet(card, p.port->port));
  if (!raster && p.portInput) raster = connector->DetectedRaster();
  if (!raster) raster = lib::StandardRaster(DTAPI_VIDSTD_525I59_94);
  simcard::ChannelConfig config;
  config.packing = simcard::Packing::UYVY;
  config.raster = raster;
  config.twoField = raster->Interlaced();
  config.extraLines = raster->Interlaced() && raster->height == 486 ? 1 : 0;
  config.slots = p.portInput ? 4 : 2;
  config.audioChannels = lib::kChannels;
  config.audioBits = 32;
  config.depth = p.port->rig->depth();
  config.strictPoison = lib::CardNumber(card, "strict_poison", 0) != 0;
  const simcard::Result started = connector->Start(config);
  if (started != simcard::Result::Ok)
    return started == simcard::Result::Invalid && connector->Running() ? DTAPI_E_IN_USE : lib::FromResult(started);
  auto run = std::make_unique<lib::Run>();
  run->rig = p.port->rig;
  run->card = &card;
  run->connector = connector;
  run->raster = raster;
  run->input = p.portInput;
  run->freeClock = run->rig->clock().mode() == simcard::ClockMode::Free;
  run->depth = config.depth;
  run->func = p.func;
  run->opaque = p.opaque;
  run->audio = p.config.m_AudioEnable;
  run->deEmbedAll = p.config.m_AudioDeEmbedAll;
  for (int i = 0; i < p.config.m_NumAudioGroups; ++i) run->groups |= 1u << p.config.m_AudioGroups[i].m_Index;
  if (!run->input) run->scratch.assign(size_t{2} * lib::kChannels * lib::kChannelCapacity, 0);
  lib::Run* raw = run.get();
  const simcard::Result calling = connector->StartCallbacks([raw](simcard::Slot* s) { raw->Call(s); }, raw->input);
  if (calling != simcard::Result::Ok) {
    connector->Stop();
    return lib::FromResult(calling);
  }
  p.run = std::move(run);
  return DTAPI_OK;
}

DTAPI_RESULT DtMxProcess::Stop() {
  std::lock_guard<std::mutex> g(impl_->control);
  return impl_->StopLocked();
}

DTAPI_RESULT DtMxProcess::Reset() {
  std::lock_guard<std::mutex> g(impl_->control);
  if (DTAPI_RESULT r = impl_->StopLocked(); r == DTAPI_E_IN_CALLBACK) return r;
  impl_->port.reset();
  impl_->portInput = false;
  impl_->haveConfig = false;
  impl_->config = DtMxRowConfig();
  impl_->func = nullptr;
  impl_->opaque = nullptr;
  return DTAPI_OK;
}

}  // namespace Dtapi
