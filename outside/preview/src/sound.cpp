// The preview's sound on a render endpoint.
#include "sound.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <audio/audioformat.h>
#include <audio/wasapi.h>

namespace preview {

namespace {

// Joins the multithreaded apartment for the scope (calls are counted).
class ApartmentScope {
 public:
  ApartmentScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ApartmentScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }

 private:
  HRESULT hr_;
};

ULONGLONG NowMs() { return GetTickCount64(); }

}  // namespace

std::vector<SoundEndpoint> SoundEndpoints() {
  ApartmentScope apartment;
  KAudioWASAPI::DeviceList list;
  std::vector<SoundEndpoint> out;
  if (FAILED(KAudioWASAPI::DeviceListBuild(eWS_Render, list))) return out;
  // The list's first entry names the default endpoint; it is chosen by the empty name.
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].device && !(i == 0 && list[i].name == kWSDefaultRenderName))
      out.push_back(SoundEndpoint{list[i].name, list[i].device});
  return out;
}

std::u16string SoundEndpointsText(const std::vector<SoundEndpoint>& endpoints) {
  std::u16string text;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    if (i) text += u',';
    for (char16_t c : endpoints[i].name) text += c == u',' ? u';' : c;
  }
  return text;
}

PreviewSound::PreviewSound() {
  event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::fill(std::begin(gain_), std::end(gain_), 1.0f);
}

PreviewSound::~PreviewSound() {
  Close();
  if (event_) CloseHandle(event_);
}

HRESULT PreviewSound::EndpointSet(const std::u16string& name) {
  if (!name.empty()) {
    const std::vector<SoundEndpoint> list = SoundEndpoints();
    const bool listed =
        std::any_of(list.begin(), list.end(), [&](const SoundEndpoint& e) { return SoundEndpointsText({e}) == name; });
    if (!listed) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }
  std::lock_guard<std::mutex> g(lock_);
  if (endpoint_ == name && !failed_) return S_FALSE;
  endpoint_ = name;
  CloseLocked();
  return S_OK;
}

std::u16string PreviewSound::EndpointGet() {
  std::lock_guard<std::mutex> g(lock_);
  return endpoint_;
}

void PreviewSound::BufferSet(int milliseconds) {
  const int ms = std::clamp(milliseconds, 20, 10000);
  std::lock_guard<std::mutex> g(lock_);
  if (ms == bufferMs_) return;
  bufferMs_ = ms;
  CloseLocked();
}

HRESULT PreviewSound::ChannelsSet(const std::u16string& text) {
  std::vector<int> channels;
  int value = -1;
  for (size_t i = 0; i <= text.size(); ++i) {
    const char16_t c = i < text.size() ? text[i] : u',';
    if (c >= u'0' && c <= u'9') {
      value = (value < 0 ? 0 : value * 10) + (c - u'0');
      if (value >= kSoundChannelsMax) return E_INVALIDARG;
    } else if (c == u',' || c == u' ' || c == u'\t' || c == u';') {
      if (value >= 0) channels.push_back(value);
      value = -1;
    } else {
      return E_INVALIDARG;
    }
  }
  std::lock_guard<std::mutex> g(lock_);
  if (channels == channels_) return S_FALSE;
  channels_ = std::move(channels);
  CloseLocked();
  return S_OK;
}

HRESULT PreviewSound::AttenuationSet(int channel, double db) {
  if (!std::isfinite(db)) return E_INVALIDARG;
  if (channel < -1 || channel >= kSoundChannelsMax) return E_INVALIDARG;
  const double value = std::min(db, 0.0);
  const float gain = static_cast<float>(std::pow(10.0, value / 20.0));
  std::lock_guard<std::mutex> g(lock_);
  for (int c = 0; c < kSoundChannelsMax; ++c)
    if (channel < 0 || c == channel) {
      attenuation_[c] = value;
      gain_[c] = gain;
    }
  return S_OK;
}

HRESULT PreviewSound::AttenuationGet(int channel, double* db) {
  if (!db) return E_POINTER;
  if (channel < -1 || channel >= kSoundChannelsMax) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(lock_);
  *db = attenuation_[channel < 0 ? 0 : channel];
  return S_OK;
}

void PreviewSound::Close() {
  std::lock_guard<std::mutex> g(lock_);
  CloseLocked();
}

void PreviewSound::CloseLocked() {
  if (client_ && started_) client_->Stop();
  render_.Release();
  client_.Release();
  started_ = false;
  failed_ = false;
  streamFormat_ = K_AUD_PROPS{};
  streamChannels_ = 0;
  written_ = 0;
  knownRoom_ = 0;
  queuedUntilMs_ = 0;
}

HRESULT PreviewSound::Open(const K_AUD_PROPS& format, int channels) {
  ApartmentScope apartment;
  CComPtr<IMMDevice> device;
  if (endpoint_.empty()) {
    const HRESULT hr = KAudioWASAPI::DefaultDeviceGet(false, &device);
    if (FAILED(hr)) return hr;
  } else {
    for (SoundEndpoint& e : SoundEndpoints())
      if (SoundEndpointsText({e}) == endpoint_) {
        device = e.device;
        break;
      }
    if (!device) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }
  CComPtr<IAudioClient> client;
  HRESULT hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client));
  if (FAILED(hr)) return hr;
  const K_AUD_PROPS play{channels, format.nSamplesPerSec, -32, 0};
  WAVEFORMATEXTENSIBLE wave = WaveFormatExtensibleFromAudioProps(&play, static_cast<DWORD>(-1));
  // The period is a quarter of the buffer: the endpoint asks for room a
  // quarter buffer at a time, so the frames of a quarter buffer are written
  // at one wake-up (a 10 ms period woke the writer, the connection's thread
  // and the endpoint's watchdog for every 10 ms frame).
  const REFERENCE_TIME buffer = static_cast<REFERENCE_TIME>(bufferMs_) * 10000;
  hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, buffer, buffer / 4,
                          &wave.Format, nullptr);
  if (FAILED(hr)) return hr;
  CComPtr<IAudioRenderClient> render;
  UINT32 frames = 0;
  if (FAILED(hr = client->GetBufferSize(&frames)) ||
      FAILED(hr = client->GetService(__uuidof(IAudioRenderClient), reinterpret_cast<void**>(&render))) ||
      FAILED(hr = client->SetEventHandle(event_)))
    return hr;
  client_ = client;
  render_ = render;
  bufferFrames_ = frames;
  streamFormat_ = format;
  streamChannels_ = channels;
  started_ = false;
  written_ = 0;
  knownRoom_ = 0;
  queuedUntilMs_ = 0;
  return S_OK;
}

HRESULT PreviewSound::Play(const BYTE* data, int samples, const K_AUD_PROPS& format, bool live) {
  if (!data || samples <= 0 || format.nChannels <= 0 || format.nSamplesPerSec <= 0 ||
      !AudioBitsSupported(format.nBitsPerSample))
    return S_FALSE;
  std::lock_guard<std::mutex> g(lock_);
  // The channels played: those chosen that the frame has, else all of them.
  int picks[kSoundChannelsMax];
  int n = 0;
  for (int c : channels_)
    if (c < format.nChannels && n < kSoundChannelsMax) picks[n++] = c;
  if (channels_.empty())
    for (int c = 0; c < format.nChannels && c < kSoundChannelsMax; ++c) picks[n++] = c;
  if (n == 0) return S_FALSE;
  const bool same = client_ && streamFormat_.nSamplesPerSec == format.nSamplesPerSec &&
                    streamFormat_.nChannels == format.nChannels &&
                    streamFormat_.nBitsPerSample == format.nBitsPerSample && streamChannels_ == n;
  if (!same) {
    // A stream that could not be made is tried again only when something
    // changes (the endpoint, the buffer, the channels or the frames' rate).
    const bool retry = !failed_ || streamFormat_.nSamplesPerSec != format.nSamplesPerSec;
    CloseLocked();
    if (!retry || FAILED(Open(format, n))) {
      failed_ = true;
      streamFormat_ = format;
    }
  }
  if (!client_) {
    dropped_ += static_cast<uint64_t>(samples);
    return kSoundNoStream;
  }
  // Float samples of every channel of the frame; 16-bit samples (the
  // frames' usual kind) are scaled as they are written below, as the
  // converter scales them (x / 2^15, exact in float).
  const float* in = reinterpret_cast<const float*>(data);
  const int16_t* in16 = format.nBitsPerSample == 16 ? reinterpret_cast<const int16_t*>(data) : nullptr;
  const size_t count = static_cast<size_t>(samples) * format.nChannels;
  if (!in16 && format.nBitsPerSample != -32) {
    const K_AUD_PROPS asFloat{format.nChannels, format.nSamplesPerSec, -32, 0};
    // Plain descriptors: the converter judges a descriptor's sample kind by its tag.
    const WAVEFORMATEX from = AudioPropsToWaveFormat(&format);
    WAVEFORMATEX to = AudioPropsToWaveFormat(&asFloat);
    to.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    // The same rate: the converter asks room for the frame's samples and
    // one more, rounded up to 4 (sized here, so one call a frame).
    const uint32_t inBytes = static_cast<uint32_t>(samples) * from.nBlockAlign;
    const size_t room = (static_cast<size_t>(samples) + 1 + 3) / 4 * 4 * static_cast<size_t>(format.nChannels);
    if (floats_.size() < room) floats_.resize(room);
    int32_t bytes = static_cast<int32_t>(floats_.size() * sizeof(float));
    if (FAILED(AudioConvert(&converter_, &from, &to, data, inBytes, floats_.data(), &bytes)) ||
        static_cast<size_t>(bytes) < count * sizeof(float)) {
      dropped_ += static_cast<uint64_t>(samples);
      return S_FALSE;
    }
    in = floats_.data();
  }
  // Written as room allows; a frame that is not live waits for room up to
  // the buffer's duration and the frame's own.
  const ULONGLONG rate = static_cast<ULONGLONG>(format.nSamplesPerSec);
  const ULONGLONG deadline =
      NowMs() + (live ? 0 : static_cast<ULONGLONG>(bufferMs_) + static_cast<ULONGLONG>(samples) * 1000 / rate + 100);
  int done = 0;
  bool wrote = false;
  while (done < samples) {
    const UINT32 left = static_cast<UINT32>(samples - done);
    UINT32 room = knownRoom_;
    // The padding is asked only when the block may not fit in the room known,
    // or the endpoint may have run dry since it was last asked (each query
    // takes the server connection's lock; a quarter buffer of blocks fits
    // after one).
    if (room < left || NowMs() >= queuedUntilMs_) {
      UINT32 padding = 0;
      if (FAILED(client_->GetCurrentPadding(&padding))) {
        dropped_ += static_cast<uint64_t>(samples - done);
        CloseLocked();
        failed_ = true;
        return wrote ? S_OK : kSoundNoStream;
      }
      if (started_ && padding == 0 && written_ > 0) ++underrun_;
      room = bufferFrames_ > padding ? bufferFrames_ - padding : 0;
      knownRoom_ = room;
      // Whole milliseconds of what is queued, rounded down.
      queuedUntilMs_ = NowMs() + static_cast<ULONGLONG>(padding) * 1000 / rate;
    }
    if (room == 0) {
      if (!started_) started_ = SUCCEEDED(client_->Start());
      const ULONGLONG now = NowMs();
      if (live || now >= deadline) {
        overflow_ += static_cast<uint64_t>(samples - done);
        break;
      }
      // Until the endpoint asks for more (its event, once a period), not a
      // fixed slice shorter than the period: such a wait ran out about as
      // often as it was woken, and each ran the writer for nothing.
      WaitForSingleObject(event_, static_cast<DWORD>(deadline - now));
      continue;
    }
    const UINT32 k = std::min<UINT32>(room, left);
    BYTE* buffer = nullptr;
    const HRESULT got = render_->GetBuffer(k, &buffer);
    if (got == AUDCLNT_E_BUFFER_TOO_LARGE) {
      // Less room than known (the server took frames back): asked again.
      knownRoom_ = 0;
      continue;
    }
    if (FAILED(got) || !buffer) {
      dropped_ += static_cast<uint64_t>(samples - done);
      break;
    }
    // The chosen channels with their gains, straight into the endpoint's room.
    float* o = reinterpret_cast<float*>(buffer);
    const size_t first = static_cast<size_t>(done) * format.nChannels;
    if (in16) {
      constexpr float kScale = 1.0f / 32768.0f;
      for (UINT32 s = 0; s < k; ++s, o += n) {
        const int16_t* frame = in16 + first + static_cast<size_t>(s) * format.nChannels;
        for (int c = 0; c < n; ++c) o[c] = static_cast<float>(frame[picks[c]]) * kScale * gain_[c];
      }
    } else {
      for (UINT32 s = 0; s < k; ++s, o += n) {
        const float* frame = in + first + static_cast<size_t>(s) * format.nChannels;
        for (int c = 0; c < n; ++c) o[c] = frame[picks[c]] * gain_[c];
      }
    }
    render_->ReleaseBuffer(k, 0);
    done += static_cast<int>(k);
    written_ += k;
    played_ += k;
    knownRoom_ = room - k;
    queuedUntilMs_ += static_cast<ULONGLONG>(k) * 1000 / rate;
    wrote = true;
    // The stream starts once half its buffer is written: a cushion against
    // frames that come late (a stream started on one frame's samples
    // underruns at the first delay).
    if (!started_ && written_ >= bufferFrames_ / 2) started_ = SUCCEEDED(client_->Start());
  }
  return wrote ? S_OK : S_FALSE;
}

}  // namespace preview
