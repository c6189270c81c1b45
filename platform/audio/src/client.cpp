// The audio client and its capture client, over a backend's record stream,
// or its render client, over a backend's playback stream.
//
// Rendering: GetBuffer hands out room in a buffer of the client (at most
// the granted buffer less the padding); ReleaseBuffer writes the frames to
// the server (zeros for AUDCLNT_BUFFERFLAGS_SILENT). The padding is what the
// server holds and has not played. When the writer falls behind, the device
// plays silence and then the next frames written: nothing written is lost.
//
// Packets are the fragments the server delivers (the periodicity asked
// for); a hole in the stream is handed out as zeros flagged silent, in
// pieces of at most one period. Positions count frames since the stream
// was first started (Reset sets them back to 0), plus frames found lost.
//
// Lost frames: PulseAudio says nothing when a reader falls behind and its
// buffer overflows. At each new packet the frames that arrived (read and
// waiting) are counted against the stream's clock since an anchor; when
// they are short of what the clock says by more than one buffer, the packet
// is flagged AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, the shortfall is added
// to the position and the anchor moves to the packet. Packets early against
// the anchor move it later at once; late ones by 1/1024 of their lateness,
// so a device clock slower than ours (100 ppm: 1 ms a period of 10 s) never
// adds up to a false discontinuity.
#include <mutex>
#include <new>

#include <caldreaudio.h>

#include "backend.h"
#include "objects.h"
#include "watchdog.h"

namespace caldre::audio::detail {
namespace {

constexpr REFERENCE_TIME kDefaultPeriod = 100000;  // 10 ms
constexpr REFERENCE_TIME kMinimumPeriod = 30000;   // 3 ms
constexpr REFERENCE_TIME kMaxBuffer = 20000000;    // 2 s
constexpr int kBufferPeriods = 4;
constexpr DWORD kKnownFlags = AUDCLNT_STREAMFLAGS_CROSSPROCESS | AUDCLNT_STREAMFLAGS_LOOPBACK |
                              AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST |
                              AUDCLNT_STREAMFLAGS_RATEADJUST | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY |
                              AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM;

class CaptureClient;
class RenderClient;

class AudioClient final : public IAudioClient, private StreamListener {
 public:
  AudioClient(std::shared_ptr<Backend> backend, EndpointInfo endpoint)
      : backend_(std::move(backend)), endpoint_(std::move(endpoint)) {}

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, __uuidof(IUnknown)) || IsEqualIID(riid, __uuidof(IAudioClient))) {
      *ppv = static_cast<IAudioClient*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return n;
  }

  // IAudioClient
  STDMETHODIMP Initialize(AUDCLNT_SHAREMODE ShareMode, DWORD StreamFlags, REFERENCE_TIME hnsBufferDuration,
                          REFERENCE_TIME hnsPeriodicity, const WAVEFORMATEX* pFormat,
                          LPCGUID /*AudioSessionGuid*/) override {
    std::lock_guard<std::mutex> api(api_);
    StepCall call = Call(FakeStep::Initialize);
    call.shareMode = ShareMode;
    call.flags = StreamFlags;
    call.bufferDuration = hnsBufferDuration;
    call.periodicity = hnsPeriodicity;
    call.format = pFormat;
    HRESULT hr = backend_->Scripted(call);
    if (FAILED(hr)) return hr;
    if (initialized_) return AUDCLNT_E_ALREADY_INITIALIZED;
    if (!pFormat) return E_POINTER;
    if (ShareMode == AUDCLNT_SHAREMODE_EXCLUSIVE) return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
    if (ShareMode != AUDCLNT_SHAREMODE_SHARED || (StreamFlags & ~kKnownFlags) || hnsBufferDuration < 0 ||
        hnsPeriodicity < 0)
      return E_INVALIDARG;
    bool loopback = (StreamFlags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
    if (loopback && endpoint_.flow != eRender) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    const bool render = !loopback && endpoint_.flow == eRender;
    if (hnsPeriodicity != 0 && hnsPeriodicity < kMinimumPeriod) return AUDCLNT_E_INVALID_DEVICE_PERIOD;

    FormatSpec spec, closest;
    hr = backend_->FormatSupport(pFormat, endpoint_, &spec, &closest);
    if (hr == S_FALSE) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    if (FAILED(hr)) return hr;

    REFERENCE_TIME period = hnsPeriodicity ? hnsPeriodicity : kDefaultPeriod;
    REFERENCE_TIME buffer = std::max(hnsBufferDuration, kBufferPeriods * period);
    if (buffer > kMaxBuffer) buffer = std::max(kMaxBuffer, kBufferPeriods * period);
    StreamRequest request;
    request.endpoint = endpoint_;
    request.loopback = loopback;
    request.format = spec;
    request.fragmentFrames = static_cast<uint32_t>(std::max<uint64_t>(1, FramesOf(period, spec.rate)));
    request.bufferFrames = static_cast<uint32_t>(std::max<uint64_t>(request.fragmentFrames * 4ull,
                                                                    FramesOf(buffer, spec.rate)));
    request.listener = this;
    std::unique_ptr<Stream> stream;
    std::unique_ptr<PlayStream> play;
    hr = render ? backend_->OpenPlayback(request, &play) : backend_->OpenStream(request, &stream);
    if (FAILED(hr)) return hr;

    BackendLock lock(*backend_);
    stream_ = std::move(stream);
    play_ = std::move(play);
    format_ = spec;
    frameBytes_ = spec.FrameBytes();
    flags_ = StreamFlags;
    period_ = period;
    bufferFrames_ = play_ ? play_->BufferFrames() : stream_->BufferFrames();
    if (play_) room_.assign(static_cast<size_t>(bufferFrames_) * frameBytes_, 0);
    else zeros_.assign(static_cast<size_t>(request.fragmentFrames) * frameBytes_, 0);
    watched_.periodNs = period * 100;
    initialized_ = true;
    return S_OK;
  }

  STDMETHODIMP GetBufferSize(UINT32* pNumBufferFrames) override {
    if (!pNumBufferFrames) return E_POINTER;
    HRESULT hr = Ready(FakeStep::GetBufferSize);
    if (FAILED(hr)) return hr;
    *pNumBufferFrames = bufferFrames_;
    return S_OK;
  }

  STDMETHODIMP GetStreamLatency(REFERENCE_TIME* phnsLatency) override {
    if (!phnsLatency) return E_POINTER;
    HRESULT hr = Ready(FakeStep::GetStreamLatency);
    if (FAILED(hr)) return hr;
    BackendLock lock(*backend_);
    *phnsLatency = play_ ? play_->StreamLatency() : stream_->StreamLatency();
    return S_OK;
  }

  STDMETHODIMP GetCurrentPadding(UINT32* pNumPaddingFrames) override {
    if (!pNumPaddingFrames) return E_POINTER;
    HRESULT hr = Ready(FakeStep::GetNextPacketSize);
    if (FAILED(hr)) return hr;
    BackendLock lock(*backend_);
    if (StreamFailed()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (play_) {
      *pNumPaddingFrames = std::min(play_->QueuedFrames(), bufferFrames_);
      return S_OK;
    }
    size_t bytes = stream_->Readable();
    bytes -= std::min(bytes, offset_);
    *pNumPaddingFrames = static_cast<UINT32>(bytes / frameBytes_);
    return S_OK;
  }

  STDMETHODIMP IsFormatSupported(AUDCLNT_SHAREMODE ShareMode, const WAVEFORMATEX* pFormat,
                                 WAVEFORMATEX** ppClosestMatch) override {
    if (ppClosestMatch) *ppClosestMatch = nullptr;
    HRESULT hr = backend_->Scripted(Call(FakeStep::IsFormatSupported));
    if (FAILED(hr)) return hr;
    if (!pFormat) return E_POINTER;
    if (ShareMode == AUDCLNT_SHAREMODE_EXCLUSIVE) return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
    if (ShareMode != AUDCLNT_SHAREMODE_SHARED) return E_INVALIDARG;
    FormatSpec spec, closest;
    hr = backend_->FormatSupport(pFormat, endpoint_, &spec, &closest);
    if (hr != S_FALSE) return hr;
    if (!ppClosestMatch) return E_POINTER;
    *ppClosestMatch = FormatAlloc(closest);
    return *ppClosestMatch ? S_FALSE : E_OUTOFMEMORY;
  }

  STDMETHODIMP GetMixFormat(WAVEFORMATEX** ppDeviceFormat) override {
    if (!ppDeviceFormat) return E_POINTER;
    *ppDeviceFormat = nullptr;
    HRESULT hr = backend_->Scripted(Call(FakeStep::GetMixFormat));
    if (FAILED(hr)) return hr;
    *ppDeviceFormat = FormatAlloc(MixFormatOf(endpoint_));
    return *ppDeviceFormat ? S_OK : E_OUTOFMEMORY;
  }

  STDMETHODIMP GetDevicePeriod(REFERENCE_TIME* phnsDefaultDevicePeriod,
                               REFERENCE_TIME* phnsMinimumDevicePeriod) override {
    if (!phnsDefaultDevicePeriod && !phnsMinimumDevicePeriod) return E_POINTER;
    HRESULT hr = backend_->Scripted(Call(FakeStep::GetDevicePeriod));
    if (FAILED(hr)) return hr;
    if (phnsDefaultDevicePeriod) *phnsDefaultDevicePeriod = kDefaultPeriod;
    if (phnsMinimumDevicePeriod) *phnsMinimumDevicePeriod = kMinimumPeriod;
    return S_OK;
  }

  STDMETHODIMP Start() override {
    std::lock_guard<std::mutex> api(api_);
    HRESULT hr = Ready(FakeStep::Start);
    if (FAILED(hr)) return hr;
    if (running_) return AUDCLNT_E_NOT_STOPPED;
    if ((flags_ & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) && !watched_.event) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
    {
      BackendLock lock(*backend_);
      if (StreamFailed()) return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    hr = play_ ? play_->Start() : stream_->Start();
    if (FAILED(hr)) return hr;
    {
      BackendLock lock(*backend_);
      running_ = true;
      anchored_ = false;
    }
    watched_.lastDataNs.store(MonotonicNs(), std::memory_order_release);
    if (watched_.event) WatchdogAdd(&watched_);
    return S_OK;
  }

  STDMETHODIMP Stop() override {
    std::lock_guard<std::mutex> api(api_);
    HRESULT hr = Ready(FakeStep::Stop);
    if (FAILED(hr)) return hr;
    bool failed;
    {
      BackendLock lock(*backend_);
      failed = StreamFailed();
      if (!running_) return failed ? AUDCLNT_E_DEVICE_INVALIDATED : S_FALSE;
      running_ = false;
    }
    if (watched_.event) WatchdogRemove(&watched_);
    if (!failed) play_ ? play_->Stop() : stream_->Stop();  // never waits
    return failed ? AUDCLNT_E_DEVICE_INVALIDATED : S_OK;
  }

  STDMETHODIMP Reset() override {
    std::lock_guard<std::mutex> api(api_);
    HRESULT hr = Ready(FakeStep::Reset);
    if (FAILED(hr)) return hr;
    BackendLock lock(*backend_);
    if (running_) return AUDCLNT_E_NOT_STOPPED;
    if (outstanding_) return AUDCLNT_E_BUFFER_OPERATION_PENDING;
    if (StreamFailed()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (play_) {  // the frames written and not played are dropped
      play_->Flush();
      return S_OK;
    }
    // The frames received and not read are dropped; positions start again.
    for (;;) {
      const void* data;
      size_t bytes;
      stream_->Peek(&data, &bytes);
      if (bytes == 0) break;
      stream_->Drop();
    }
    offset_ = 0;
    peeked_ = false;
    position_ = 0;
    anchored_ = false;
    pendingFlags_ = 0;
    return S_OK;
  }

  STDMETHODIMP SetEventHandle(HANDLE eventHandle) override {
    std::lock_guard<std::mutex> api(api_);
    HRESULT hr = Ready(FakeStep::SetEventHandle);
    if (FAILED(hr)) return hr;
    if (!(flags_ & AUDCLNT_STREAMFLAGS_EVENTCALLBACK)) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
    if (!eventHandle || eventHandle == INVALID_HANDLE_VALUE) return E_INVALIDARG;
    if (running_) return AUDCLNT_E_NOT_STOPPED;  // the watchdog holds the handle while running
    BackendLock lock(*backend_);
    watched_.event = eventHandle;
    return S_OK;
  }

  STDMETHODIMP GetService(REFIID riid, void** ppv) override;

  // IAudioCaptureClient, through CaptureClient.
  HRESULT GetBuffer(BYTE** ppData, UINT32* pNumFramesToRead, DWORD* pdwFlags, UINT64* pu64DevicePosition,
                    UINT64* pu64QPCPosition);
  HRESULT ReleaseBuffer(UINT32 NumFramesRead);
  HRESULT GetNextPacketSize(UINT32* pNumFramesInNextPacket);
  // IAudioRenderClient, through RenderClient.
  HRESULT RenderGetBuffer(UINT32 NumFramesRequested, BYTE** ppData);
  HRESULT RenderReleaseBuffer(UINT32 NumFramesWritten, DWORD dwFlags);

 private:
  ~AudioClient() {
    if (running_ && watched_.event) WatchdogRemove(&watched_);
    if (stream_) {
      {
        BackendLock lock(*backend_);
        if (peeked_ && !stream_->Failed()) stream_->Drop();
        peeked_ = false;
      }
      stream_.reset();  // disconnects without waiting; no listener call after this
    }
    play_.reset();
  }

  // Backend lock held.
  bool StreamFailed() { return play_ ? play_->Failed() : stream_->Failed(); }

  StepCall Call(FakeStep step) const {
    StepCall c{step};
    c.endpoint = &endpoint_.name;
    return c;
  }

  // S_OK when initialised and the script lets the step pass.
  HRESULT Ready(FakeStep step) {
    HRESULT hr = backend_->Scripted(Call(step));
    if (FAILED(hr)) return hr;
    return initialized_ ? S_OK : AUDCLNT_E_NOT_INITIALIZED;
  }

  // StreamListener (backend lock held)
  void OnData() override {
    watched_.lastDataNs.store(MonotonicNs(), std::memory_order_release);
    if (running_ && watched_.event) SetEvent(watched_.event);
  }
  void OnFailed() override {
    watched_.failed.store(true, std::memory_order_release);
    if (running_ && watched_.event) WatchdogPoke();
  }

  // Backend lock held: makes the oldest fragment the current one. False
  // when nothing is waiting.
  bool PeekFragment() {
    if (peeked_) return true;
    for (;;) {
      stream_->Peek(&fragment_, &fragmentBytes_);
      if (fragmentBytes_ == 0) return false;
      size_t whole = fragmentBytes_ - fragmentBytes_ % frameBytes_;
      if (whole) {
        fragmentBytes_ = whole;
        pendingFlags_ |= stream_->FragmentFlags();
        break;
      }
      stream_->Drop();  // less than one frame: nothing a reader could take
    }
    peeked_ = true;
    offset_ = 0;
    CheckArrivals();
    return true;
  }

  // The next packet in the current fragment: holes in pieces of the zeros.
  size_t PacketBytes() const {
    size_t rest = fragmentBytes_ - offset_;
    return fragment_ ? rest : std::min(rest, zeros_.size());
  }

  // Backend lock held, at a new fragment: the lost-frames check.
  void CheckArrivals() {
    int64_t now = stream_->ClockUs();
    uint64_t arrived = position_ + stream_->Readable() / frameBytes_;
    int64_t arrivedUs = DurationOf(arrived, format_.rate) / 10;
    if (!anchored_) {
      anchorUs_ = now - arrivedUs;
      anchored_ = true;
      return;
    }
    int64_t lateUs = now - anchorUs_ - arrivedUs;
    int64_t bufferUs = DurationOf(bufferFrames_, format_.rate) / 10;
    if (lateUs > bufferUs) {
      uint64_t lost = FramesOf(lateUs * 10, format_.rate);
      pendingFlags_ |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
      position_ += lost;
      anchorUs_ = now - DurationOf(arrived + lost, format_.rate) / 10;
    } else if (lateUs < 0) {
      anchorUs_ += lateUs;
    } else {
      anchorUs_ += lateUs / 1024;
    }
  }

  friend class CaptureClient;
  friend class RenderClient;

  std::atomic<ULONG> refs_{1};
  std::shared_ptr<Backend> backend_;
  EndpointInfo endpoint_;
  std::mutex api_;  // serialises Initialize, Start, Stop, Reset, SetEventHandle

  // Set once by Initialize (read without locks afterwards).
  std::atomic<bool> initialized_{false};
  FormatSpec format_;
  WORD frameBytes_ = 1;
  DWORD flags_ = 0;
  REFERENCE_TIME period_ = kDefaultPeriod;
  UINT32 bufferFrames_ = 0;
  std::vector<BYTE> zeros_;
  std::unique_ptr<Stream> stream_;
  std::unique_ptr<PlayStream> play_;  // a render stream instead of stream_
  std::vector<BYTE> room_;            // what GetBuffer of a render stream hands out

  // Under the backend lock.
  bool running_ = false;
  WatchedStream watched_;
  bool peeked_ = false;
  const void* fragment_ = nullptr;
  size_t fragmentBytes_ = 0;
  size_t offset_ = 0;             // bytes of the current fragment already read
  bool outstanding_ = false;      // a GetBuffer not yet released
  UINT32 outstandingFrames_ = 0;
  UINT64 position_ = 0;           // device position of the next packet
  DWORD pendingFlags_ = 0;
  bool anchored_ = false;
  int64_t anchorUs_ = 0;
};

class CaptureClient final : public ComObject<IAudioCaptureClient> {
 public:
  explicit CaptureClient(AudioClient* client) : client_(client) { client_->AddRef(); }

  STDMETHODIMP GetBuffer(BYTE** ppData, UINT32* pNumFramesToRead, DWORD* pdwFlags, UINT64* pu64DevicePosition,
                         UINT64* pu64QPCPosition) override {
    return client_->GetBuffer(ppData, pNumFramesToRead, pdwFlags, pu64DevicePosition, pu64QPCPosition);
  }
  STDMETHODIMP ReleaseBuffer(UINT32 NumFramesRead) override { return client_->ReleaseBuffer(NumFramesRead); }
  STDMETHODIMP GetNextPacketSize(UINT32* pNumFramesInNextPacket) override {
    return client_->GetNextPacketSize(pNumFramesInNextPacket);
  }

 private:
  ~CaptureClient() override { client_->Release(); }
  AudioClient* client_;
};

class RenderClient final : public ComObject<IAudioRenderClient> {
 public:
  explicit RenderClient(AudioClient* client) : client_(client) { client_->AddRef(); }

  STDMETHODIMP GetBuffer(UINT32 NumFramesRequested, BYTE** ppData) override {
    return client_->RenderGetBuffer(NumFramesRequested, ppData);
  }
  STDMETHODIMP ReleaseBuffer(UINT32 NumFramesWritten, DWORD dwFlags) override {
    return client_->RenderReleaseBuffer(NumFramesWritten, dwFlags);
  }

 private:
  ~RenderClient() override { client_->Release(); }
  AudioClient* client_;
};

STDMETHODIMP AudioClient::GetService(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  HRESULT hr = Ready(FakeStep::GetService);
  if (FAILED(hr)) return hr;
  const bool capture = IsEqualIID(riid, __uuidof(IAudioCaptureClient));
  const bool render = IsEqualIID(riid, __uuidof(IAudioRenderClient));
  if (!capture && !render) return E_NOINTERFACE;
  if (render != (play_ != nullptr)) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
  {
    BackendLock lock(*backend_);
    if (StreamFailed()) return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  if (render) {
    auto* r = new (std::nothrow) RenderClient(this);
    if (!r) return E_OUTOFMEMORY;
    *ppv = static_cast<IAudioRenderClient*>(r);
    return S_OK;
  }
  auto* c = new (std::nothrow) CaptureClient(this);
  if (!c) return E_OUTOFMEMORY;
  *ppv = static_cast<IAudioCaptureClient*>(c);
  return S_OK;
}

HRESULT AudioClient::GetNextPacketSize(UINT32* pNumFramesInNextPacket) {
  if (!pNumFramesInNextPacket) return E_POINTER;
  *pNumFramesInNextPacket = 0;
  HRESULT hr = backend_->Scripted(Call(FakeStep::GetNextPacketSize));
  if (FAILED(hr)) return hr;
  BackendLock lock(*backend_);
  if (stream_->Failed()) return AUDCLNT_E_DEVICE_INVALIDATED;
  if (PeekFragment()) *pNumFramesInNextPacket = static_cast<UINT32>(PacketBytes() / frameBytes_);
  return S_OK;
}

HRESULT AudioClient::GetBuffer(BYTE** ppData, UINT32* pNumFramesToRead, DWORD* pdwFlags, UINT64* pu64DevicePosition,
                               UINT64* pu64QPCPosition) {
  if (!ppData || !pNumFramesToRead || !pdwFlags) return E_POINTER;
  *ppData = nullptr;
  *pNumFramesToRead = 0;
  *pdwFlags = 0;
  // The call's time, before the backend's lock: the packet's data was there
  // by then (a wait for the lock, which the server connection's thread holds
  // while it works, must not make the stamp later than the call).
  LARGE_INTEGER called;
  QueryPerformanceCounter(&called);
  HRESULT hr = backend_->Scripted(Call(FakeStep::GetBuffer));
  if (FAILED(hr)) return hr;
  BackendLock lock(*backend_);
  if (outstanding_) return AUDCLNT_E_OUT_OF_ORDER;
  if (stream_->Failed()) return AUDCLNT_E_DEVICE_INVALIDATED;
  if (!PeekFragment()) return AUDCLNT_S_BUFFER_EMPTY;
  size_t bytes = PacketBytes();
  UINT32 frames = static_cast<UINT32>(bytes / frameBytes_);
  DWORD flags = pendingFlags_;
  pendingFlags_ = 0;
  if (fragment_) {
    *ppData = const_cast<BYTE*>(static_cast<const BYTE*>(fragment_) + offset_);
  } else {
    *ppData = zeros_.data();
    flags |= AUDCLNT_BUFFERFLAGS_SILENT;
  }
  *pNumFramesToRead = frames;
  *pdwFlags = flags;
  if (pu64DevicePosition) *pu64DevicePosition = position_;
  if (pu64QPCPosition) {
    // The first frame's time: now less its age (the interpolated stream
    // time), never later than the call. The age is read between two
    // counter reads close together, "now" their middle: a thread held up
    // between the counter and the age would shift the stamp by that long
    // (read again, a few times at most).
    constexpr LONGLONG kPairMax = 1000;  // 100 us in counter units
    LARGE_INTEGER before, after;
    int64_t ageUs = 0;
    bool aged = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
      QueryPerformanceCounter(&before);
      aged = stream_->Latency(&ageUs);
      QueryPerformanceCounter(&after);
      if (after.QuadPart - before.QuadPart <= kPairMax) break;
    }
    if (!aged) ageUs = 0;
    else ageUs -= DurationOf(offset_ / frameBytes_, format_.rate) / 10;
    const LONGLONG now = before.QuadPart + (after.QuadPart - before.QuadPart) / 2;
    const LONGLONG stamp = now - std::max<int64_t>(ageUs, 0) * 10;
    *pu64QPCPosition = static_cast<UINT64>(std::min(stamp, called.QuadPart));
  }
  outstanding_ = true;
  outstandingFrames_ = frames;
  return S_OK;
}

HRESULT AudioClient::ReleaseBuffer(UINT32 NumFramesRead) {
  BackendLock lock(*backend_);
  if (!outstanding_) return AUDCLNT_E_OUT_OF_ORDER;
  if (NumFramesRead != 0 && NumFramesRead != outstandingFrames_) return AUDCLNT_E_INVALID_SIZE;
  outstanding_ = false;
  if (NumFramesRead == 0) return S_OK;  // the packet stays the next one
  position_ += NumFramesRead;
  offset_ += static_cast<size_t>(NumFramesRead) * frameBytes_;
  if (offset_ >= fragmentBytes_) {
    if (!stream_->Failed()) stream_->Drop();
    peeked_ = false;
    offset_ = 0;
  }
  // One event per fragment: a reader that takes one packet per wake-up
  // learns here that more is waiting.
  if (running_ && watched_.event && (peeked_ || (!stream_->Failed() && stream_->Readable() > 0)))
    SetEvent(watched_.event);
  return S_OK;
}

HRESULT AudioClient::RenderGetBuffer(UINT32 NumFramesRequested, BYTE** ppData) {
  if (!ppData) return E_POINTER;
  *ppData = nullptr;
  HRESULT hr = backend_->Scripted(Call(FakeStep::GetBuffer));
  if (FAILED(hr)) return hr;
  BackendLock lock(*backend_);
  if (outstanding_) return AUDCLNT_E_OUT_OF_ORDER;
  if (play_->Failed()) return AUDCLNT_E_DEVICE_INVALIDATED;
  if (NumFramesRequested == 0) return S_OK;
  const UINT32 padding = std::min(play_->QueuedFrames(), bufferFrames_);
  if (NumFramesRequested > bufferFrames_ - padding) return AUDCLNT_E_BUFFER_TOO_LARGE;
  *ppData = room_.data();
  outstanding_ = true;
  outstandingFrames_ = NumFramesRequested;
  return S_OK;
}

HRESULT AudioClient::RenderReleaseBuffer(UINT32 NumFramesWritten, DWORD dwFlags) {
  BackendLock lock(*backend_);
  if (!outstanding_) return NumFramesWritten == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
  if (dwFlags & ~static_cast<DWORD>(AUDCLNT_BUFFERFLAGS_SILENT)) return E_INVALIDARG;
  if (NumFramesWritten > outstandingFrames_) return AUDCLNT_E_INVALID_SIZE;
  outstanding_ = false;
  if (NumFramesWritten == 0) return S_OK;
  const bool silent = (dwFlags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
  if (!play_->Write(silent ? nullptr : room_.data(), static_cast<size_t>(NumFramesWritten) * frameBytes_))
    return AUDCLNT_E_DEVICE_INVALIDATED;
  position_ += NumFramesWritten;
  return S_OK;
}

}  // namespace

HRESULT AudioClientCreate(std::shared_ptr<Backend> backend, const EndpointInfo& endpoint, IAudioClient** out) {
  auto* c = new (std::nothrow) AudioClient(std::move(backend), endpoint);
  if (!c) return E_OUTOFMEMORY;
  *out = c;
  return S_OK;
}

}  // namespace caldre::audio::detail
