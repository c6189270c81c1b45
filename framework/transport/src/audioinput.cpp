// The audio inputs of a packer part.
#include "transport/audioinput.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <audio/audioformat.h>
#include <runtime/mediaformat.h>

namespace {

constexpr LONGLONG kOneSecond = 10000000;

// Equal descriptors up to the extra size. The tag is among the bytes
// compared, so 32-bit floats (tag 3) and 32-bit integers of one layout are
// never the same: between them the converter always runs.
bool SameFormat(const WAVEFORMATEX& a, const WAVEFORMATEX& b) { return std::memcmp(&a, &b, 16) == 0; }

K_AUD_PROPS PropsOfWave(const WAVEFORMATEX& w) {
  return w.nBlockAlign == 0 ? K_AUD_PROPS{} : WaveFormatToAudioProps(&w);
}

int64_t RoundHalfAway(double v) { return static_cast<int64_t>(v < 0 ? v - 0.5 : v + 0.5); }

}  // namespace

WAVEFORMATEX AudioInputWaveFormat(const K_AUD_PROPS& props) {
  WAVEFORMATEX w = AudioPropsToWaveFormat(&props);
  if (props.nBitsPerSample < 0 && w.nBlockAlign) w.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  return w;
}

INT32 TrackSplitBitsReduce(INT32 bits) {
  uint32_t b = static_cast<uint32_t>(bits);
  for (int k = 0; k <= 30; ++k) {
    if ((b >> k & 1u) && (b >> (k + 1) & 1u)) b &= ~(1u << k);
  }
  return static_cast<INT32>(b);
}

// ---------------------------------------------------------------------------
// CCoAMInputFile
// ---------------------------------------------------------------------------

CCoAMInputFile::CCoAMInputFile() {
  space_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  data_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  flush_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

CCoAMInputFile::~CCoAMInputFile() {
  for (HANDLE h : {flush_, data_, space_})
    if (h) CloseHandle(h);
}

HRESULT CCoAMInputFile::Create(const OLECHAR* name, CCoAMInputFile** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CCoAMInputFile* input = new (std::nothrow) CCoAMInputFile;
  if (!input) return E_OUTOFMEMORY;
  if (!input->space_ || !input->data_ || !input->flush_) {
    delete input;
    return E_OUTOFMEMORY;
  }
  if (name) input->name_ = name;
  input->AddRef();
  *out = input;
  return S_OK;
}

AudioFormatConverter* CCoAMInputFile::Converter(int index) {
  if (!converters_[index]) converters_[index] = std::make_unique<AudioFormatConverter>();
  return converters_[index].get();
}

K_AUD_PROPS CCoAMInputFile::FormatGet() {
  CritSecGuard g(lock_.Section());
  return ring_.HasFormat() ? PropsOfWave(ring_.format) : K_AUD_PROPS{};
}

int CCoAMInputFile::BreakStateGet() {
  CritSecGuard g(lock_.Section());
  return breakState_;
}

bool CCoAMInputFile::AtEndGet() {
  CritSecGuard g(lock_.Section());
  return atEnd_;
}

HRESULT CCoAMInputFile::AudioInputPut(const AudioChunk& chunk, bool reset, DWORD waitMs) {
  if (WaitForSingleObject(flush_, 0) == WAIT_OBJECT_0) return S_FALSE;
  const WAVEFORMATEX& f = chunk.format;
  if (f.nBlockAlign == 0 || f.nSamplesPerSec == 0 || f.nAvgBytesPerSec == 0) return E_INVALIDARG;
  // The ring steps by the block align, planar reads split by the sample size.
  if (!WaveFormatBlockAlignValid(&f)) return kAudioFormatNotSupported;
  const BYTE* data = chunk.data;
  uint32_t remaining = chunk.bytes - chunk.bytes % f.nBlockAlign;
  LONGLONG time = chunk.start;
  bool timedOut = false;  // forces the next write
  bool anyTimeout = false;
  bool first = true;
  while (remaining > 0 || first) {
    {
      CritSecGuard g(lock_.Section());
      if (reset && first) {
        ring_.Clear();
      } else if (atEnd_ && !reset) {
        return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
      }
      if (!ring_.HasFormat() || (reset && first && !SameFormat(ring_.format, f))) {
        if (!ring_.FormatSet(kRingMilliseconds, f)) return E_OUTOFMEMORY;
      } else if (!SameFormat(ring_.format, f)) {
        return VFW_E_INVALID_MEDIA_TYPE;
      }
      if (remaining == 0) {
        if (reset && first) {
          breakState_ = atEnd_ ? -1 : 1;
          atEnd_ = false;
          SetEvent(data_);
        }
        break;
      }
      // How far the chunk lies ahead of the audio held.
      const bool empty = ring_.IsEmpty();
      const LONGLONG writeTime = ring_.SamplesToTime(ring_.writePos);
      const LONGLONG ahead = empty ? 0 : std::max<LONGLONG>(time - writeTime, 0);
      const bool useTime = (reset && first) || ((chunk.flags & eKFF_Net) && ahead > 500000) || empty;
      const uint64_t leadBytes =
          useTime ? static_cast<uint64_t>(ring_.TimeToSamples(time) - ring_.writePos > 0
                                              ? ring_.TimeToSamples(time) - ring_.writePos
                                              : 0) * f.nBlockAlign
                  : 0;
      const uint32_t room = ring_.WritableBytesAt(useTime ? &time : nullptr);
      const uint32_t tenMs = std::max<uint32_t>(f.nAvgBytesPerSec / 100 / f.nBlockAlign * f.nBlockAlign, f.nBlockAlign);
      const bool force = timedOut || (chunk.flags & eKFF_Live) || ring_.capacity / 2 < leadBytes;
      if (force || room >= leadBytes + std::min(remaining, tenMs)) {
        uint32_t amount = force ? std::min(remaining, ring_.capacity) : std::min(room, remaining);
        amount -= amount % f.nBlockAlign;
        if (amount == 0) amount = std::min<uint32_t>(remaining, f.nBlockAlign);
        uint32_t written = 0;
        if (!ring_.WriteAt(useTime ? &time : nullptr, data, amount, &written)) return E_UNEXPECTED;
        SetEvent(data_);
        if (reset && first) {
          breakState_ = atEnd_ ? -1 : 1;
          atEnd_ = false;
        }
        first = false;
        remaining -= amount;
        if (data) data += amount;
        time += static_cast<LONGLONG>(uint64_t{amount} * kOneSecond / f.nAvgBytesPerSec);
        timedOut = false;
        if (remaining == 0) break;
        continue;
      }
      if (useTime && ring_.SeekWrite(time)) SetEvent(data_);
      ResetEvent(space_);
    }
    // Outside the lock: wait for room or the stop event.
    HANDLE waits[2] = {space_, flush_};
    const DWORD r = WaitForMultipleObjects(2, waits, FALSE, waitMs);
    if (r == WAIT_OBJECT_0 + 1) return E_ABORT;
    if (r == WAIT_TIMEOUT) timedOut = anyTimeout = true;
    else if (r != WAIT_OBJECT_0) return E_UNEXPECTED;
  }
  return anyTimeout ? kAudioInputTimedOut : S_OK;
}

void CCoAMInputFile::AudioInputEnd() {
  CritSecGuard g(lock_.Section());
  if (WaitForSingleObject(flush_, 0) == WAIT_OBJECT_0) ResetEvent(flush_);
  atEnd_ = true;
  SetEvent(data_);
  SetEvent(space_);
}

HRESULT CCoAMInputFile::AudioInputFormatSet(const K_AUD_PROPS* props) {
  if (!AudPropsCheck(props, true)) return E_INVALIDARG;
  const WAVEFORMATEX w = AudioInputWaveFormat(*props);
  CritSecGuard g(lock_.Section());
  if (ring_.HasFormat() && SameFormat(ring_.format, w)) return S_FALSE;
  if (ring_.HasFormat() && !ring_.IsEmpty()) return VFW_E_INVALID_MEDIA_TYPE;
  return ring_.FormatSet(kRingMilliseconds, w) ? S_OK : E_OUTOFMEMORY;
}

void CCoAMInputFile::InputReset(bool stop) {
  CritSecGuard g(lock_.Section());
  ring_.Clear();
  if (stop) SetEvent(flush_);
  else ResetEvent(flush_);
  SetEvent(space_);
  timeOffset_ = 0;
  atEnd_ = false;
}

void CCoAMInputFile::InputFlush(bool begin) {
  CritSecGuard g(lock_.Section());
  ring_.Clear();
  if (begin) SetEvent(flush_);
  else ResetEvent(flush_);
  SetEvent(space_);
  carry_ = 0;
  atEnd_ = false;
}

HRESULT CCoAMInputFile::InputRead(const K_TIME* span, BYTE** data, uint32_t* bytes, bool planar,
                                  WAVEFORMATEX* formatOut, DWORD limitMs, HANDLE stop, bool fill) {
  if (!span || !data || !bytes) return E_INVALIDARG;
  *bytes = 0;
  const bool live = (span->eFFlags & eKFF_Live) != 0;
  const bool isBreak = (span->eFFlags & 0x31) == eKFF_Break;
  uint32_t count = 0;
  int64_t readPoint = 0;
  bool positioned = false;
  double wanted = 0;
  bool firstPass = true;
  for (;;) {
    {
      CritSecGuard g(lock_.Section());
      wanted = static_cast<double>(span->rtEndTime - span->rtStartTime) + carry_;
      if (wanted <= 100) return E_INVALIDARG;
      if (!ring_.HasFormat()) return VFW_E_WRONG_STATE;
      if (!live) {
        if (breakState_ >= 1 && !isBreak) return VFW_E_WRONG_STATE;
        // A break request starts the input afresh, once: later passes wait
        // for the audio written after it.
        if (isBreak && breakState_ == 0 && firstPass) {
          ring_.Clear();
          SetEvent(space_);
        }
        firstPass = false;
      }
      const LONGLONG lead = live ? 500000 : 100000;
      const int64_t start = ring_.TimeToSamples(span->rtStartTime);
      positioned = isBreak || span->rtStartTime > ring_.SamplesToTime(ring_.readPos) + lead;
      readPoint = positioned ? start : ring_.readPos;
      const WAVEFORMATEX& f = ring_.format;
      const int64_t samples = RoundHalfAway(wanted * f.nSamplesPerSec / kOneSecond);
      const uint64_t need = static_cast<uint64_t>(std::max<int64_t>(samples, 0)) * f.nBlockAlign;
      if (need > static_cast<uint64_t>(INT32_MAX)) return E_INVALIDARG;
      count = static_cast<uint32_t>(need);
      if (FAILED(readBlock_.Resize(count))) return E_OUTOFMEMORY;
      const uint32_t available = ring_.BufferedBytesFromPos(readPoint);
      if (limitMs == 0 || atEnd_ || available >= count) break;
      ResetEvent(data_);
      if (positioned) {
        const int64_t moved = std::min(start, ring_.writePos);
        if (moved != ring_.readPos) {
          ring_.readPos = moved;
          SetEvent(space_);
        }
      }
    }
    HANDLE waits[2] = {data_, stop ? stop : flush_};
    const DWORD r = WaitForMultipleObjects(2, waits, FALSE, limitMs);
    if (r == WAIT_OBJECT_0) continue;
    if (r == WAIT_OBJECT_0 + 1) return E_ABORT;
    if (r != WAIT_TIMEOUT) return E_UNEXPECTED;
    if (!fill) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    CritSecGuard g(lock_.Section());
    const WAVEFORMATEX& f = ring_.format;
    const int64_t silence = static_cast<int64_t>(std::ceil(2 * wanted * f.nSamplesPerSec / kOneSecond));
    const uint64_t silenceBytes = std::min<uint64_t>(static_cast<uint64_t>(silence) * f.nBlockAlign, ring_.capacity);
    const int64_t at = std::max(readPoint, ring_.writePos);
    ring_.WriteAtPos(at, nullptr, static_cast<uint32_t>(silenceBytes));
    SetEvent(data_);
  }
  CritSecGuard g(lock_.Section());
  const WAVEFORMATEX& f = ring_.format;
  const uint32_t available = ring_.BufferedBytesFromPos(readPoint);
  BYTE* block = readBlock_.Data();
  if (count && !block) return E_FAIL;
  if (planar) {
    const int channels = std::min<int>(f.nChannels, kConverters);
    const uint32_t frames = count / f.nBlockAlign;
    const uint32_t each = count / f.nChannels;
    for (int c = 0; c < channels; ++c) planes_[c] = block + size_t{each} * c;
    if (!ring_.ReadPlanarAtPos(readPoint, planes_, frames)) return E_FAIL;
  } else {
    ring_.ReadAtPos(readPoint, block, count);
  }
  if (formatOut) *formatOut = f;
  if (positioned) ring_.readPos = readPoint;
  ring_.AdvanceRead(std::min(count, available));
  SetEvent(space_);
  if (breakState_ >= 1 || isBreak) breakState_ = 0;
  *data = block;
  *bytes = count;
  carry_ = wanted - static_cast<double>(count / f.nBlockAlign) * kOneSecond / f.nSamplesPerSec;
  return S_OK;
}

HRESULT CCoAMInputFile::InputReadInterleaved(const K_TIME* span, BYTE** data, uint32_t* bytes,
                                             K_AUD_PROPS* requested, DWORD limitMs, HANDLE stop) {
  if (!requested) return E_POINTER;
  BYTE* raw = nullptr;
  uint32_t rawBytes = 0;
  WAVEFORMATEX in{};
  HRESULT hr = InputRead(span, &raw, &rawBytes, false, &in, limitMs, stop, requested->nTrackSplitBits == -1);
  if (FAILED(hr)) return hr;
  const K_AUD_PROPS own = PropsOfWave(in);
  K_AUD_PROPS want = *requested;
  if (want.nChannels == 0) want.nChannels = own.nChannels;
  if (want.nSamplesPerSec == 0) want.nSamplesPerSec = own.nSamplesPerSec;
  if (want.nBitsPerSample == 0) want.nBitsPerSample = own.nBitsPerSample;
  const WAVEFORMATEX target = AudioInputWaveFormat(want);
  if (SameFormat(target, in)) {
    *data = raw;
    *bytes = rawBytes;
  } else {
    int32_t n = static_cast<int32_t>(rawBytes);
    void* out = ChannelConverterConvert(Converter(0), &target, &in, raw, &n);
    if (!out) return E_FAIL;
    *data = static_cast<BYTE*>(out);
    *bytes = static_cast<uint32_t>(n);
  }
  *requested = want;
  return S_OK;
}

HRESULT CCoAMInputFile::InputReadPlanes(const K_TIME* span, BYTE** planes, uint32_t* planeBytes, K_AUD_PROPS* props,
                                        DWORD limitMs, HANDLE stop) {
  if (!planes && planeBytes) return E_POINTER;
  if (!props || !planeBytes) return E_POINTER;
  {
    CritSecGuard g(lock_.Section());
    props->nChannels = ring_.HasFormat() ? ring_.format.nChannels : 0;
  }
  BYTE* raw = nullptr;
  uint32_t rawBytes = 0;
  WAVEFORMATEX in{};
  HRESULT hr = InputRead(span, &raw, &rawBytes, true, &in, limitMs, stop, false);
  if (FAILED(hr)) return hr;
  const K_AUD_PROPS own = PropsOfWave(in);
  props->nChannels = own.nChannels;
  K_AUD_PROPS one{1, props->nSamplesPerSec ? props->nSamplesPerSec : own.nSamplesPerSec,
                  props->nBitsPerSample ? props->nBitsPerSample : own.nBitsPerSample, 0};
  K_AUD_PROPS inOne{1, own.nSamplesPerSec, own.nBitsPerSample, 0};
  const WAVEFORMATEX target = AudioInputWaveFormat(one);
  const WAVEFORMATEX source = AudioInputWaveFormat(inOne);
  const int channels = std::min<int>(own.nChannels, kConverters);
  const uint32_t each = own.nChannels ? rawBytes / own.nChannels : 0;
  uint32_t outBytes = each;
  for (int c = 0; c < channels; ++c) {
    BYTE* plane = raw + size_t{each} * c;
    if (SameFormat(target, source)) {
      planes[c] = plane;
      continue;
    }
    int32_t n = static_cast<int32_t>(each);
    void* out = ChannelConverterConvert(Converter(c), &target, &source, plane, &n);
    if (!out) return E_FAIL;
    planes[c] = static_cast<BYTE*>(out);
    outBytes = c == 0 ? static_cast<uint32_t>(n) : std::min(outBytes, static_cast<uint32_t>(n));
  }
  *planeBytes = outBytes;
  return S_OK;
}

// ---------------------------------------------------------------------------
// CAMMultiInputFile
// ---------------------------------------------------------------------------

CAMMultiInputFile::CAMMultiInputFile() : lock_(kSynchroSpinCount) {}

CAMMultiInputFile::~CAMMultiInputFile() {
  for (auto& entry : inputs_) entry.second->InputReset(true);
}

int CAMMultiInputFile::IndexOf_I(BSTR channel) const {
  const std::u16string_view id = channel ? std::u16string_view(channel, SysStringLen(channel)) : std::u16string_view();
  for (size_t i = 0; i < inputs_.size(); ++i)
    if (inputs_[i].first == id) return static_cast<int>(i);
  return -1;
}

CComPtr<CCoAMInputFile> CAMMultiInputFile::InputGet(BSTR channel, bool create) {
  {
    SynchroGuard g(lock_, false);
    const int i = IndexOf_I(channel);
    if (i >= 0) return inputs_[i].second;
  }
  if (!create) return {};
  SynchroGuard g(lock_, true);
  const int i = IndexOf_I(channel);
  if (i >= 0) return inputs_[i].second;
  CComPtr<CCoAMInputFile> input;
  std::u16string id = channel ? std::u16string(channel, SysStringLen(channel)) : std::u16string();
  if (FAILED(CCoAMInputFile::Create(id.c_str(), &input))) return {};
  inputs_.emplace_back(std::move(id), input);
  return input;
}

HRESULT CAMMultiInputFile::MultiInputAudioPut(BSTR channel, const AudioChunk& chunk, bool reset, DWORD waitMs) {
  CComPtr<CCoAMInputFile> input = InputGet(channel, true);
  if (!input) return E_OUTOFMEMORY;
  return input->AudioInputPut(chunk, reset, waitMs);
}

HRESULT CAMMultiInputFile::MultiInputEnd(BSTR channel) {
  CComPtr<CCoAMInputFile> input = InputGet(channel, false);
  if (!input) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  input->AudioInputEnd();
  return S_OK;
}

HRESULT CAMMultiInputFile::MultiInputFlush(BSTR channel, bool begin) {
  if (channel) {
    CComPtr<CCoAMInputFile> input = InputGet(channel, false);
    if (!input) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    input->InputFlush(begin);
    return S_OK;
  }
  SynchroGuard g(lock_, false);
  for (auto& entry : inputs_) entry.second->InputFlush(begin);
  return S_OK;
}

K_AUD_PROPS CAMMultiInputFile::MultiInputFormatGet() {
  SynchroGuard g(lock_, false);
  K_AUD_PROPS merged{};
  uint32_t split = 0;
  for (auto& entry : inputs_) {
    const K_AUD_PROPS p = entry.second->FormatGet();
    if (p.nChannels <= 0) continue;
    // The highest sample size among the inputs: float (-32) stays float
    // when every input is float, else the integer size wins.
    merged.nBitsPerSample =
        merged.nChannels == 0 ? p.nBitsPerSample : std::max(merged.nBitsPerSample, p.nBitsPerSample);
    merged.nChannels += p.nChannels;
    merged.nSamplesPerSec = std::max(merged.nSamplesPerSec, p.nSamplesPerSec);
    if (merged.nChannels >= 1 && merged.nChannels <= 32) split |= 1u << (merged.nChannels - 1);
  }
  merged.nTrackSplitBits = TrackSplitBitsReduce(static_cast<INT32>(split));
  return merged;
}

HRESULT CAMMultiInputFile::MultiInputRead(const K_TIME* span, BYTE** data, uint32_t* bytes, K_AUD_PROPS* props,
                                          DWORD limitMs, HANDLE stop) {
  if (!span || !data || !bytes || !props) return E_INVALIDARG;
  std::vector<CComPtr<CCoAMInputFile>> inputs;
  K_AUD_PROPS merged;
  {
    SynchroGuard g(lock_, false);
    for (auto& entry : inputs_) inputs.push_back(entry.second);
  }
  merged = MultiInputFormatGet();
  if (inputs.empty()) return VFW_E_NO_DECOMPRESSOR;
  if (inputs.size() == 1) {
    K_AUD_PROPS want{0, 0, 0, props->nTrackSplitBits};
    const HRESULT hr = inputs[0]->InputReadInterleaved(span, data, bytes, &want, limitMs, stop);
    if (FAILED(hr)) return hr;
    *props = want;
    props->nTrackSplitBits = 0;
    return S_OK;
  }
  int size;
  switch (merged.nBitsPerSample) {
    case 8: size = 1; break;
    case 16: size = 2; break;
    case 20:
    case 24: size = 3; break;
    case 32:
    case -32: size = 4; break;
    default: return E_UNEXPECTED;
  }
  BYTE* list[32] = {};
  int channels = 0;
  uint32_t planeBytes = 0;
  uint32_t split = 0;
  bool first = true;
  for (auto& input : inputs) {
    BYTE* planes[32] = {};
    uint32_t got = 0;
    K_AUD_PROPS p{0, merged.nSamplesPerSec, merged.nBitsPerSample, 0};
    HRESULT hr = input->InputReadPlanes(span, planes, &got, &p, limitMs, stop);
    if (FAILED(hr)) {
      if (first) return hr;
      // A later input without audio in time: silence for its channels, of
      // the read's plane size (one block serves every channel).
      if (FAILED(silence_.Alloc(planeBytes, true))) return E_OUTOFMEMORY;
      for (int c = 0; c < p.nChannels; ++c) planes[c] = silence_.Data();
      got = planeBytes;
    }
    if (first) planeBytes = got;
    first = false;
    for (int c = 0; c < p.nChannels && c < 32; ++c) {
      if (channels < 32) list[channels] = got >= planeBytes ? planes[c] : nullptr;
      ++channels;
    }
    if (p.nChannels > 0 && channels <= 32) split |= 1u << (channels - 1);
  }
  channels = std::min(channels, 32);
  split = static_cast<uint32_t>(TrackSplitBitsReduce(static_cast<INT32>(split)));
  const uint32_t samples = planeBytes / size;
  if (FAILED(mix_.Alloc(uint64_t{samples} * channels * size))) return E_OUTOFMEMORY;
  BYTE* out = mix_.Data();
  for (uint32_t s = 0; s < samples; ++s) {
    for (int c = 0; c < channels; ++c, out += size) {
      if (list[c]) std::memcpy(out, list[c] + size_t{s} * size, size);
      else std::memset(out, 0, size);
    }
  }
  *data = mix_.Data();
  *bytes = samples * channels * size;
  *props = merged;
  props->nChannels = channels;
  props->nTrackSplitBits = static_cast<INT32>(split);
  return S_OK;
}

HRESULT CAMMultiInputFile::PackerInputFormatSet(BSTR channel, const K_AUD_PROPS* props) {
  if (!AudPropsCheck(props, true)) return E_INVALIDARG;
  CComPtr<CCoAMInputFile> input = InputGet(channel, true);
  if (!input) return E_OUTOFMEMORY;
  const HRESULT hr = input->AudioInputFormatSet(props);
  if (hr == S_OK) return 0;
  if (hr == S_FALSE) return 1;
  return hr;
}

HRESULT CAMMultiInputFile::PackerInputRemove(BSTR channel) {
  std::vector<CComPtr<CCoAMInputFile>> removed;
  {
    SynchroGuard g(lock_, true);
    if (channel) {
      const int i = IndexOf_I(channel);
      if (i < 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
      removed.push_back(inputs_[i].second);
      inputs_.erase(inputs_.begin() + i);
    } else {
      for (auto& entry : inputs_) removed.push_back(entry.second);
      inputs_.clear();
    }
  }
  for (auto& input : removed) input->InputReset(true);  // releases a write that waits for room
  return S_OK;
}

int CAMMultiInputFile::PackerInputCount() {
  SynchroGuard g(lock_, false);
  return static_cast<int>(inputs_.size());
}
