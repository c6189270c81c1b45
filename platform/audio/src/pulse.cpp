// The PulseAudio backend: one connection per process over libpulse's
// asynchronous API with a threaded main loop.
//
// - The server is the one libpulse finds from the process's environment
//   (PULSE_SERVER, its client.conf, $XDG_RUNTIME_DIR/pulse/native); it is
//   never started (no autospawn) and never named by a caller.
// - The connection is made on first need and made anew on the next need
//   after it failed (the server ended, was restarted, or ServerDisconnect).
// - libpulse waits 30 s for a server that does not answer; every call here
//   that talks to the server waits at most ServerTimeoutGet() in all
//   (connecting included) and then fails with AUDCLNT_E_SERVICE_NOT_RUNNING.
//   Disconnecting, corking (Stop) and releasing send and never wait.
// - Waits: the caller holds the main loop's lock and sleeps in
//   pa_threaded_mainloop_wait; every state change of the context, of a
//   stream and of an operation signals the loop, and a timer event due at
//   the deadline signals it once more.
#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include <pulse/pulseaudio.h>

#include "backend.h"

namespace caldre::audio {

namespace {
std::atomic<DWORD> g_timeoutMs{2000};
}

void ServerTimeoutSet(DWORD milliseconds) { g_timeoutMs.store(milliseconds ? milliseconds : 1); }
DWORD ServerTimeoutGet() { return g_timeoutMs.load(); }

namespace detail {

DWORD SpeakerOfPosition(int position) {
  switch (position) {
    case PA_CHANNEL_POSITION_MONO:
    case PA_CHANNEL_POSITION_FRONT_CENTER:
      return SPEAKER_FRONT_CENTER;
    case PA_CHANNEL_POSITION_FRONT_LEFT:
      return SPEAKER_FRONT_LEFT;
    case PA_CHANNEL_POSITION_FRONT_RIGHT:
      return SPEAKER_FRONT_RIGHT;
    case PA_CHANNEL_POSITION_LFE:
      return SPEAKER_LOW_FREQUENCY;
    case PA_CHANNEL_POSITION_REAR_LEFT:
      return SPEAKER_BACK_LEFT;
    case PA_CHANNEL_POSITION_REAR_RIGHT:
      return SPEAKER_BACK_RIGHT;
    case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER:
      return SPEAKER_FRONT_LEFT_OF_CENTER;
    case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER:
      return SPEAKER_FRONT_RIGHT_OF_CENTER;
    case PA_CHANNEL_POSITION_REAR_CENTER:
      return SPEAKER_BACK_CENTER;
    case PA_CHANNEL_POSITION_SIDE_LEFT:
      return SPEAKER_SIDE_LEFT;
    case PA_CHANNEL_POSITION_SIDE_RIGHT:
      return SPEAKER_SIDE_RIGHT;
    case PA_CHANNEL_POSITION_TOP_CENTER:
      return SPEAKER_TOP_CENTER;
    case PA_CHANNEL_POSITION_TOP_FRONT_LEFT:
      return SPEAKER_TOP_FRONT_LEFT;
    case PA_CHANNEL_POSITION_TOP_FRONT_CENTER:
      return SPEAKER_TOP_FRONT_CENTER;
    case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT:
      return SPEAKER_TOP_FRONT_RIGHT;
    case PA_CHANNEL_POSITION_TOP_REAR_LEFT:
      return SPEAKER_TOP_BACK_LEFT;
    case PA_CHANNEL_POSITION_TOP_REAR_CENTER:
      return SPEAKER_TOP_BACK_CENTER;
    case PA_CHANNEL_POSITION_TOP_REAR_RIGHT:
      return SPEAKER_TOP_BACK_RIGHT;
    default:
      return 0;
  }
}

namespace {

int PositionOfSpeaker(DWORD bit) {
  for (int p = PA_CHANNEL_POSITION_FRONT_LEFT; p < PA_CHANNEL_POSITION_MAX; ++p)
    if (p != PA_CHANNEL_POSITION_FRONT_CENTER || bit == SPEAKER_FRONT_CENTER)
      if (SpeakerOfPosition(p) == bit) return p;
  return PA_CHANNEL_POSITION_INVALID;
}

pa_sample_format_t SampleFormatOf(const FormatSpec& spec) {
  switch (spec.type) {
    case SampleType::S16:
      return PA_SAMPLE_S16LE;
    case SampleType::S24:
      return PA_SAMPLE_S24LE;
    case SampleType::S32:
      return PA_SAMPLE_S32LE;  // 24 valid bits in 32 are the high ones, as S32
    case SampleType::Float:
      return PA_SAMPLE_FLOAT32LE;
  }
  return PA_SAMPLE_FLOAT32LE;
}

// The channel map a stream records in: the endpoint's own when the format
// names no other (so nothing is remixed), else the speakers of the mask in
// order and auxiliary channels after them, else the wave-format default.
pa_channel_map ChannelMapOf(const FormatSpec& spec, const EndpointInfo& endpoint) {
  pa_channel_map map;
  pa_channel_map_init(&map);
  map.channels = static_cast<uint8_t>(spec.channels);
  if (spec.channels == endpoint.channels && endpoint.positions.size() == endpoint.channels &&
      (spec.mask == 0 || spec.mask == MixFormatOf(endpoint).mask)) {
    for (size_t i = 0; i < endpoint.positions.size(); ++i)
      map.map[i] = static_cast<pa_channel_position_t>(endpoint.positions[i]);
    return map;
  }
  if (spec.mask) {
    DWORD mask = spec.mask;
    int aux = 0;
    for (unsigned i = 0; i < spec.channels; ++i) {
      if (mask) {
        DWORD low = mask & (~mask + 1);
        mask &= ~low;
        map.map[i] = static_cast<pa_channel_position_t>(PositionOfSpeaker(low));
      } else {
        map.map[i] = static_cast<pa_channel_position_t>(PA_CHANNEL_POSITION_AUX0 + aux++);
      }
    }
    return map;
  }
  pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX);
  return map;
}

class PulseBackend;

// The fragments the server delivers are copied out and dropped on the main
// loop as they arrive, in the same pass that wakes on them: a fragment
// dropped from the reader's thread would release its shared memory block
// from there, waking the main loop a second time to tell the server.
class PulseStream final : public Stream {
 public:
  PulseStream(PulseBackend* backend, pa_stream* stream, const StreamRequest& request)
      : backend_(backend),
        stream_(stream),
        listener_(request.listener),
        frameBytes_(request.format.FrameBytes()),
        rate_(request.format.rate) {}
  ~PulseStream() override;

  bool Failed() override { return failed_; }
  void Peek(const void** data, size_t* bytes) override {
    *data = nullptr;
    *bytes = 0;
    if (failed_) return;
    if (queue_.empty()) Take();
    if (queue_.empty()) return;
    const Fragment& f = queue_.front();
    *data = f.hole ? nullptr : f.bytes.data();
    *bytes = f.size;
    peeked_ = true;
  }
  void Drop() override {
    if (failed_ || queue_.empty()) return;
    Forget(0);
    peeked_ = false;
  }
  size_t Readable() override {
    if (failed_) return 0;
    size_t n = pa_stream_readable_size(stream_);
    return queued_ + (n == static_cast<size_t>(-1) ? 0 : n);
  }
  bool Latency(int64_t* usec) override {
    pa_usec_t l = 0;
    int negative = 0;
    if (failed_ || pa_stream_get_latency(stream_, &l, &negative) < 0) return false;
    // The server counts the frames copied out here as read.
    const int64_t queued = DurationOf(queued_ / frameBytes_, rate_) / 10;
    *usec = (negative ? -static_cast<int64_t>(l) : static_cast<int64_t>(l)) + queued;
    return true;
  }
  int64_t ClockUs() override { return static_cast<int64_t>(pa_rtclock_now()); }
  uint32_t BufferFrames() override { return bufferFrames_; }
  REFERENCE_TIME StreamLatency() override { return latency_; }
  HRESULT Start() override;
  void Stop() override;

  // Main loop thread, lock held.
  static void OnState(pa_stream* s, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    pa_stream_state_t st = pa_stream_get_state(s);
    if (!PA_STREAM_IS_GOOD(st) && !me->failed_) {
      me->failed_ = true;
      if (me->ready_) me->listener_->OnFailed();
    }
    me->Signal();
  }
  static void OnRead(pa_stream*, size_t, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    me->Take();
    if (me->ready_) me->listener_->OnData();
  }

  void Signal();

  // Lock held: copies out and drops what the server delivered. Beyond the
  // granted buffer the oldest fragments are lost (as in the server's own
  // queue), never the one a reader has peeked.
  void Take() {
    if (failed_) return;
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) break;
      Fragment f;
      f.size = bytes;
      f.hole = data == nullptr;
      if (data) {
        if (!spare_.empty()) {
          f.bytes = std::move(spare_.back());
          spare_.pop_back();
        }
        f.bytes.assign(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + bytes);
      }
      pa_stream_drop(stream_);
      queued_ += bytes;
      queue_.push_back(std::move(f));
    }
    const size_t limit = static_cast<size_t>(bufferFrames_) * frameBytes_;
    while (limit && queued_ > limit && queue_.size() > (peeked_ ? 1u : 0u)) Forget(peeked_ ? 1 : 0);
  }

  // Lock held: the fragment at `index` leaves the queue, its storage kept
  // for the next one.
  void Forget(size_t index) {
    auto it = queue_.begin() + static_cast<std::ptrdiff_t>(index);
    queued_ -= it->size;
    if (it->bytes.capacity() && spare_.size() < 8) spare_.push_back(std::move(it->bytes));
    queue_.erase(it);
  }

  struct Fragment {
    std::vector<BYTE> bytes;  // empty for a hole
    size_t size = 0;
    bool hole = false;
  };

  PulseBackend* backend_;
  pa_stream* stream_;
  StreamListener* listener_;
  WORD frameBytes_;
  DWORD rate_;
  bool failed_ = false;
  bool ready_ = false;  // handed out: the listener hears of it
  uint32_t bufferFrames_ = 0;
  REFERENCE_TIME latency_ = 0;
  std::deque<Fragment> queue_;  // copied out, not yet dropped by the reader
  size_t queued_ = 0;           // bytes in queue_
  bool peeked_ = false;         // the reader holds the front fragment
  std::vector<std::vector<BYTE>> spare_;
};

// --- playback ------------------------------------------------------------------------

// A playback stream: written with pa_stream_write (the server's buffer is
// the stream's buffer, tlength the granted frames); the padding is what the
// server has not asked for again (tlength less the writable size). Playback
// starts once one fragment is in (prebuf); after an underrun the server
// plays silence and waits for the next fragment, so nothing written is
// skipped.
class PulsePlayStream final : public PlayStream {
 public:
  PulsePlayStream(PulseBackend* backend, pa_stream* stream, const StreamRequest& request)
      : backend_(backend), stream_(stream), listener_(request.listener), frameBytes_(request.format.FrameBytes()) {}
  ~PulsePlayStream() override;

  bool Failed() override { return failed_; }
  uint32_t QueuedFrames() override {
    if (failed_) return 0;
    const size_t writable = pa_stream_writable_size(stream_);
    const size_t buffer = static_cast<size_t>(bufferFrames_) * frameBytes_;
    if (writable == static_cast<size_t>(-1)) return 0;
    return static_cast<uint32_t>((buffer - std::min(buffer, writable)) / frameBytes_);
  }
  bool Write(const void* data, size_t bytes) override {
    if (failed_) return false;
    if (bytes == 0) return true;
    if (!data) {
      if (zeros_.size() < bytes) zeros_.assign(bytes, 0);
      data = zeros_.data();
    }
    return pa_stream_write(stream_, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) == 0;
  }
  void Flush() override {
    if (failed_) return;
    if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(op);
  }
  uint32_t BufferFrames() override { return bufferFrames_; }
  REFERENCE_TIME StreamLatency() override { return latency_; }
  HRESULT Start() override;
  void Stop() override;

  // Main loop thread, lock held.
  static void OnState(pa_stream* s, void* self) {
    auto* me = static_cast<PulsePlayStream*>(self);
    pa_stream_state_t st = pa_stream_get_state(s);
    if (!PA_STREAM_IS_GOOD(st) && !me->failed_) {
      me->failed_ = true;
      if (me->ready_) me->listener_->OnFailed();
    }
    me->Signal();
  }
  static void OnWrite(pa_stream*, size_t, void* self) {
    auto* me = static_cast<PulsePlayStream*>(self);
    if (me->ready_) me->listener_->OnData();
  }
  void Signal();

  PulseBackend* backend_;
  pa_stream* stream_;
  StreamListener* listener_;
  WORD frameBytes_;
  bool failed_ = false;
  bool ready_ = false;
  uint32_t bufferFrames_ = 0;
  REFERENCE_TIME latency_ = 0;
  std::vector<BYTE> zeros_;
};

class PulseBackend final : public Backend {
 public:
  PulseBackend() {
    loop_ = pa_threaded_mainloop_new();
    // Named before it starts: the loop's thread takes the name as it
    // begins (named later, libpulse renames the calling thread instead).
    if (loop_) pa_threaded_mainloop_set_name(loop_, "caldre-pulse");
    if (loop_ && pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }
  // The backend lives as long as the process: its main loop thread may
  // still run callbacks while static objects are destroyed.
  ~PulseBackend() override = default;

  void Lock() override {
    if (loop_) pa_threaded_mainloop_lock(loop_);
  }
  void Unlock() override {
    if (loop_) pa_threaded_mainloop_unlock(loop_);
  }
  void Signal() { pa_threaded_mainloop_signal(loop_, 0); }

  static pa_usec_t Deadline() { return pa_rtclock_now() + static_cast<pa_usec_t>(ServerTimeoutGet()) * 1000; }

  // Lock held. Sleeps until done() holds or the deadline passes.
  template <class Done>
  HRESULT WaitFor(pa_context* c, pa_usec_t deadline, Done done) {
    while (!done()) {
      if (pa_rtclock_now() >= deadline) return AUDCLNT_E_SERVICE_NOT_RUNNING;
      pa_time_event* timer = pa_context_rttime_new(c, deadline, OnTimer, this);
      pa_threaded_mainloop_wait(loop_);
      if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    }
    return S_OK;
  }

  // Lock held. Waits for an operation; cancels it on time-out (its
  // callback then never runs). S_OK when it completed.
  HRESULT Complete(pa_context* c, pa_usec_t deadline, pa_operation* op) {
    if (!op) return PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) ? E_FAIL : AUDCLNT_E_SERVICE_NOT_RUNNING;
    pa_operation_set_state_callback(op, OnOperationState, this);
    HRESULT hr = WaitFor(c, deadline, [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (FAILED(hr)) pa_operation_cancel(op);
    if (SUCCEEDED(hr) && pa_operation_get_state(op) != PA_OPERATION_DONE) hr = AUDCLNT_E_SERVICE_NOT_RUNNING;
    pa_operation_set_state_callback(op, nullptr, nullptr);
    pa_operation_unref(op);
    return hr;
  }

  // Lock held. The connection, ready; *out holds a reference.
  HRESULT Connected(pa_usec_t deadline, pa_context** out) {
    *out = nullptr;
    if (!loop_) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    if (context_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) DropContext();
    if (!context_) {
      pa_proplist* props = pa_proplist_new();
      pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Caldre video engine");
      context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Caldre video engine", props);
      pa_proplist_free(props);
      if (!context_) return E_OUTOFMEMORY;
      pa_context_set_state_callback(context_, OnContextState, this);
      if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        DropContext();
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
      }
    }
    pa_context* c = pa_context_ref(context_);
    HRESULT hr = WaitFor(c, deadline, [c] {
      pa_context_state_t st = pa_context_get_state(c);
      return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    if (SUCCEEDED(hr) && pa_context_get_state(c) != PA_CONTEXT_READY) hr = AUDCLNT_E_SERVICE_NOT_RUNNING;
    if (FAILED(hr)) {
      pa_context_unref(c);
      return hr;
    }
    *out = c;
    return S_OK;
  }

  // Lock held. Waits until a stream just connected is ready and its timing
  // is known: S_OK, or why it is not (the server gone, a format it refused,
  // the device gone meanwhile).
  HRESULT StreamReady(pa_context* c, pa_usec_t deadline, pa_stream* s) {
    HRESULT hr = WaitFor(c, deadline, [s] { return pa_stream_get_state(s) != PA_STREAM_CREATING; });
    if (SUCCEEDED(hr) && pa_stream_get_state(s) != PA_STREAM_READY) {
      int error = pa_context_errno(c);
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c)))
        hr = AUDCLNT_E_SERVICE_NOT_RUNNING;
      else if (error == PA_ERR_INVALID || error == PA_ERR_NOTSUPPORTED)
        hr = AUDCLNT_E_UNSUPPORTED_FORMAT;
      else
        hr = AUDCLNT_E_DEVICE_INVALIDATED;  // the device went away meanwhile
    }
    if (SUCCEEDED(hr)) {
      hr = Complete(c, deadline, pa_stream_update_timing_info(s, nullptr, nullptr));
      if (SUCCEEDED(hr) && pa_stream_get_state(s) != PA_STREAM_READY) hr = AUDCLNT_E_DEVICE_INVALIDATED;
    }
    return hr;
  }

  // Lock held. Drops the connection without waiting; its streams fail.
  void DropContext() {
    if (!context_) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }

  HRESULT Endpoints(EDataFlow flow, std::vector<EndpointInfo>* out, std::string* defaultName) override;
  HRESULT Endpoint(EDataFlow flow, const std::string& name, EndpointInfo* out) override;
  HRESULT OpenStream(const StreamRequest& request, std::unique_ptr<Stream>* out) override;
  HRESULT OpenPlayback(const StreamRequest& request, std::unique_ptr<PlayStream>* out) override;
  HRESULT PortSet(EDataFlow flow, const std::string& endpoint, const std::string& port) override;

 private:
  static void OnTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    static_cast<PulseBackend*>(self)->Signal();
  }
  static void OnOperationState(pa_operation*, void* self) { static_cast<PulseBackend*>(self)->Signal(); }
  static void OnContextState(pa_context*, void* self) { static_cast<PulseBackend*>(self)->Signal(); }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

void PulseStream::Signal() { backend_->Signal(); }

void PulsePlayStream::Signal() { backend_->Signal(); }

// The steps a record stream and a playback stream share. `failed` is the
// stream's flag, which the state callback may set while a step waits.
void StreamRelease(PulseBackend* backend, pa_stream* stream) {
  backend->Lock();
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  backend->Unlock();
}

HRESULT StreamUncork(PulseBackend* backend, pa_stream* stream, const bool& failed) {
  BackendLock lock(*backend);
  if (failed) return AUDCLNT_E_DEVICE_INVALIDATED;
  pa_context* c = pa_stream_get_context(stream);
  int success = 0;
  pa_operation* op = pa_stream_cork(
      stream, 0, [](pa_stream*, int ok, void* result) { *static_cast<int*>(result) = ok; }, &success);
  HRESULT hr = backend->Complete(c, PulseBackend::Deadline(), op);
  if (FAILED(hr)) return failed ? AUDCLNT_E_DEVICE_INVALIDATED : hr;
  return success ? S_OK : AUDCLNT_E_DEVICE_INVALIDATED;
}

void StreamCork(PulseBackend* backend, pa_stream* stream, const bool& failed) {
  BackendLock lock(*backend);
  if (failed) return;
  if (pa_operation* op = pa_stream_cork(stream, 1, nullptr, nullptr)) pa_operation_unref(op);
}

PulsePlayStream::~PulsePlayStream() { StreamRelease(backend_, stream_); }
HRESULT PulsePlayStream::Start() { return StreamUncork(backend_, stream_, failed_); }
void PulsePlayStream::Stop() { StreamCork(backend_, stream_, failed_); }

PulseStream::~PulseStream() { StreamRelease(backend_, stream_); }
HRESULT PulseStream::Start() { return StreamUncork(backend_, stream_, failed_); }
void PulseStream::Stop() { StreamCork(backend_, stream_, failed_); }

// --- lists ------------------------------------------------------------------------

EndpointInfo InfoOf(EDataFlow flow, const char* name, const char* description, const pa_sample_spec& spec,
                    const pa_channel_map& map) {
  EndpointInfo e;
  e.flow = flow;
  e.name = name ? name : "";
  e.description = Utf8ToUtf16(description ? description : "");
  e.rate = spec.rate;
  e.channels = spec.channels;
  for (unsigned i = 0; i < map.channels; ++i) e.positions.push_back(map.map[i]);
  return e;
}

// The ports of a sink or source (both info records name them alike).
template <class PortInfo>
void PortsOf(PortInfo** ports, uint32_t n, const PortInfo* active, EndpointInfo* e) {
  for (uint32_t k = 0; ports && k < n; ++k) {
    const PortInfo* p = ports[k];
    if (!p || !p->name) continue;
    e->ports.push_back({p->name, Utf8ToUtf16(p->description ? p->description : p->name),
                        p->available != PA_PORT_AVAILABLE_NO});
  }
  if (active && active->name) e->activePort = active->name;
}

struct ListResult {
  std::vector<std::pair<uint32_t, EndpointInfo>> items;  // server index, endpoint
  std::string defaultSink, defaultSource;
  bool failed = false;
};

void OnSink(pa_context*, const pa_sink_info* i, int eol, void* r) {
  auto* result = static_cast<ListResult*>(r);
  if (eol < 0) result->failed = true;
  if (eol || !i) return;
  EndpointInfo e = InfoOf(eRender, i->name, i->description, i->sample_spec, i->channel_map);
  e.monitor = i->monitor_source_name ? i->monitor_source_name : "";
  PortsOf(i->ports, i->n_ports, i->active_port, &e);
  result->items.emplace_back(i->index, std::move(e));
}

void OnSource(pa_context*, const pa_source_info* i, int eol, void* r) {
  auto* result = static_cast<ListResult*>(r);
  if (eol < 0) result->failed = true;
  if (eol || !i) return;
  if (i->monitor_of_sink != PA_INVALID_INDEX) return;  // a sink's loopback is no capture endpoint
  EndpointInfo e = InfoOf(eCapture, i->name, i->description, i->sample_spec, i->channel_map);
  PortsOf(i->ports, i->n_ports, i->active_port, &e);
  result->items.emplace_back(i->index, std::move(e));
}

void OnServer(pa_context*, const pa_server_info* i, void* r) {
  auto* result = static_cast<ListResult*>(r);
  if (!i) return;
  result->defaultSink = i->default_sink_name ? i->default_sink_name : "";
  result->defaultSource = i->default_source_name ? i->default_source_name : "";
}

HRESULT PulseBackend::Endpoints(EDataFlow flow, std::vector<EndpointInfo>* out, std::string* defaultName) {
  BackendLock lock(*this);
  pa_usec_t deadline = Deadline();
  pa_context* c;
  HRESULT hr = Connected(deadline, &c);
  if (FAILED(hr)) return hr;
  ListResult result;
  pa_operation* server = pa_context_get_server_info(c, OnServer, &result);
  pa_operation* list = flow == eRender ? pa_context_get_sink_info_list(c, OnSink, &result)
                                       : pa_context_get_source_info_list(c, OnSource, &result);
  hr = Complete(c, deadline, server);
  HRESULT hr2 = Complete(c, deadline, list);
  pa_context_unref(c);
  if (FAILED(hr)) return hr;
  if (FAILED(hr2)) return hr2;
  if (result.failed) return AUDCLNT_E_SERVICE_NOT_RUNNING;
  std::stable_sort(result.items.begin(), result.items.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out->clear();
  for (auto& item : result.items) out->push_back(std::move(item.second));
  *defaultName = flow == eRender ? result.defaultSink : result.defaultSource;
  return S_OK;
}

HRESULT PulseBackend::Endpoint(EDataFlow flow, const std::string& name, EndpointInfo* out) {
  BackendLock lock(*this);
  pa_usec_t deadline = Deadline();
  pa_context* c;
  HRESULT hr = Connected(deadline, &c);
  if (FAILED(hr)) return hr;
  ListResult result;
  pa_operation* op = flow == eRender ? pa_context_get_sink_info_by_name(c, name.c_str(), OnSink, &result)
                                     : pa_context_get_source_info_by_name(c, name.c_str(), OnSource, &result);
  hr = Complete(c, deadline, op);
  int error = pa_context_errno(c);
  pa_context_unref(c);
  if (FAILED(hr)) return hr;
  if (result.items.empty()) {
    if (result.failed && error != PA_ERR_NOENTITY) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    return E_NOTFOUND;  // gone, or a monitor named as a capture endpoint
  }
  *out = std::move(result.items.front().second);
  return S_OK;
}

void OnSuccess(pa_context*, int success, void* r) { *static_cast<int*>(r) = success ? 1 : 0; }

HRESULT PulseBackend::PortSet(EDataFlow flow, const std::string& endpoint, const std::string& port) {
  // Only a port the endpoint lists reaches the server.
  EndpointInfo now;
  HRESULT hr = Endpoint(flow, endpoint, &now);
  if (FAILED(hr)) return hr;
  if (std::none_of(now.ports.begin(), now.ports.end(), [&](const EndpointPort& p) { return p.name == port; }))
    return E_INVALIDARG;
  BackendLock lock(*this);
  pa_usec_t deadline = Deadline();
  pa_context* c;
  hr = Connected(deadline, &c);
  if (FAILED(hr)) return hr;
  int success = -1;
  pa_operation* op =
      flow == eRender ? pa_context_set_sink_port_by_name(c, endpoint.c_str(), port.c_str(), OnSuccess, &success)
                      : pa_context_set_source_port_by_name(c, endpoint.c_str(), port.c_str(), OnSuccess, &success);
  hr = Complete(c, deadline, op);
  pa_context_unref(c);
  if (FAILED(hr)) return hr;
  return success == 1 ? S_OK : E_NOTFOUND;  // refused: the endpoint went meanwhile
}

// Lock held. The connection (*c holds a reference) and a new stream of the
// request's format; on failure neither.
HRESULT StreamNew(PulseBackend& backend, const StreamRequest& request, const char* name, pa_usec_t deadline,
                  pa_context** c, pa_stream** s) {
  *s = nullptr;
  HRESULT hr = backend.Connected(deadline, c);
  if (FAILED(hr)) return hr;
  pa_sample_spec spec{SampleFormatOf(request.format), request.format.rate,
                      static_cast<uint8_t>(request.format.channels)};
  pa_channel_map map = ChannelMapOf(request.format, request.endpoint);
  *s = pa_stream_new(*c, name, &spec, &map);
  if (!*s) {
    pa_context_unref(*c);
    *c = nullptr;
    return AUDCLNT_E_UNSUPPORTED_FORMAT;
  }
  return S_OK;
}

HRESULT PulseBackend::OpenStream(const StreamRequest& request, std::unique_ptr<Stream>* out) {
  const std::string& device = request.loopback ? request.endpoint.monitor : request.endpoint.name;
  if (device.empty()) return AUDCLNT_E_DEVICE_INVALIDATED;
  BackendLock lock(*this);
  pa_usec_t deadline = Deadline();
  pa_context* c;
  pa_stream* s;
  HRESULT hr = StreamNew(*this, request, "Caldre capture", deadline, &c, &s);
  if (FAILED(hr)) return hr;
  auto stream = std::make_unique<PulseStream>(this, s, request);
  pa_stream_set_state_callback(s, PulseStream::OnState, stream.get());
  pa_stream_set_read_callback(s, PulseStream::OnRead, stream.get());
  uint32_t frameBytes = request.format.FrameBytes();
  pa_buffer_attr attr;
  attr.maxlength = request.bufferFrames * frameBytes;
  attr.fragsize = request.fragmentFrames * frameBytes;
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                              PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                              PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(s, device.c_str(), &attr, flags) < 0) {
    pa_context_unref(c);
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  hr = StreamReady(c, deadline, s);
  pa_context_unref(c);
  if (FAILED(hr)) return hr;  // the stream is disconnected as it goes
  // The stream's latency as the server sees it now: a sample recorded by
  // the source is delivered after source + transport time; a monitor's
  // samples leave before the sink plays them (negative: 0).
  if (const pa_timing_info* t = pa_stream_get_timing_info(s)) {
    int64_t us = static_cast<int64_t>(t->source_usec) + static_cast<int64_t>(t->transport_usec) -
                 static_cast<int64_t>(t->sink_usec);
    stream->latency_ = std::max<int64_t>(us, 0) * 10;
  }
  const pa_buffer_attr* granted = pa_stream_get_buffer_attr(s);
  stream->bufferFrames_ = granted && granted->maxlength != static_cast<uint32_t>(-1)
                              ? granted->maxlength / frameBytes
                              : request.bufferFrames;
  stream->ready_ = true;
  *out = std::move(stream);
  return S_OK;
}

HRESULT PulseBackend::OpenPlayback(const StreamRequest& request, std::unique_ptr<PlayStream>* out) {
  const std::string& device = request.endpoint.name;
  if (device.empty()) return AUDCLNT_E_DEVICE_INVALIDATED;
  BackendLock lock(*this);
  pa_usec_t deadline = Deadline();
  pa_context* c;
  pa_stream* s;
  HRESULT hr = StreamNew(*this, request, "Caldre playback", deadline, &c, &s);
  if (FAILED(hr)) return hr;
  auto stream = std::make_unique<PulsePlayStream>(this, s, request);
  pa_stream_set_state_callback(s, PulsePlayStream::OnState, stream.get());
  pa_stream_set_write_callback(s, PulsePlayStream::OnWrite, stream.get());
  const uint32_t frameBytes = request.format.FrameBytes();
  pa_buffer_attr attr;
  attr.tlength = request.bufferFrames * frameBytes;
  attr.maxlength = attr.tlength;
  attr.minreq = request.fragmentFrames * frameBytes;
  attr.prebuf = attr.minreq;
  attr.fragsize = static_cast<uint32_t>(-1);
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING |
                                              PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_playback(s, device.c_str(), &attr, flags, nullptr, nullptr) < 0) {
    pa_context_unref(c);
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  hr = StreamReady(c, deadline, s);
  pa_context_unref(c);
  if (FAILED(hr)) return hr;
  // A sample written now is heard after the buffer's and the sink's time.
  if (const pa_timing_info* t = pa_stream_get_timing_info(s))
    stream->latency_ = static_cast<REFERENCE_TIME>(t->sink_usec + t->transport_usec) * 10;
  const pa_buffer_attr* granted = pa_stream_get_buffer_attr(s);
  stream->bufferFrames_ = granted && granted->tlength != static_cast<uint32_t>(-1) ? granted->tlength / frameBytes
                                                                                    : request.bufferFrames;
  stream->ready_ = true;
  *out = std::move(stream);
  return S_OK;
}

std::shared_ptr<PulseBackend>& PulseSlot() {
  static auto* slot = new std::shared_ptr<PulseBackend>;  // lives as long as the process
  return *slot;
}

std::mutex& PulseLock() {
  static auto* m = new std::mutex;
  return *m;
}

}  // namespace

std::shared_ptr<Backend> PulseBackendGet() {
  std::lock_guard<std::mutex> guard(PulseLock());
  auto& slot = PulseSlot();
  if (!slot) slot = std::make_shared<PulseBackend>();
  return slot;
}

}  // namespace detail

void ServerDisconnect() {
  std::shared_ptr<detail::PulseBackend> backend;
  {
    std::lock_guard<std::mutex> guard(detail::PulseLock());
    backend = detail::PulseSlot();
  }
  if (!backend) return;
  detail::BackendLock lock(*backend);
  backend->DropContext();
}

}  // namespace caldre::audio
