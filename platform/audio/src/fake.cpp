// The scripted fake backend of the tests.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "backend.h"

namespace caldre::audio {
namespace detail {

class FakeStream;
class FakePlayStream;

class FakeBackend final : public Backend, public std::enable_shared_from_this<FakeBackend> {
 public:
  void Lock() override { lock_.lock(); }
  void Unlock() override { lock_.unlock(); }

  HRESULT Endpoints(EDataFlow flow, std::vector<EndpointInfo>* out, std::string* defaultName) override {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    out->clear();
    defaultName->clear();
    if (!alive_) return S_OK;
    for (const auto& e : endpoints_)
      if (e.flow == flow) out->push_back(e);
    *defaultName = defaults_[flow == eRender ? 0 : 1];
    return S_OK;
  }

  HRESULT Endpoint(EDataFlow flow, const std::string& name, EndpointInfo* out) override {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!alive_) return E_NOTFOUND;
    for (const auto& e : endpoints_) {
      if (e.flow == flow && e.name == name) {
        *out = e;
        return S_OK;
      }
    }
    return E_NOTFOUND;
  }

  HRESULT OpenStream(const StreamRequest& request, std::unique_ptr<Stream>* out) override;
  HRESULT OpenPlayback(const StreamRequest& request, std::unique_ptr<PlayStream>* out) override;

  HRESULT PortSet(EDataFlow flow, const std::string& endpoint, const std::string& port) override {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!alive_) return E_NOTFOUND;
    for (auto& e : endpoints_) {
      if (e.flow != flow || e.name != endpoint) continue;
      for (const auto& p : e.ports)
        if (p.name == port) {
          e.activePort = port;
          return S_OK;
        }
      return E_INVALIDARG;
    }
    return E_NOTFOUND;
  }

  HRESULT Scripted(const StepCall& call) override {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    HRESULT hr = S_OK;
    for (auto& r : refusals_) {
      if (r.step != call.step || r.times == 0) continue;
      if (!r.endpoint.empty() && (!call.endpoint || *call.endpoint != r.endpoint)) continue;
      if (call.step == FakeStep::Initialize &&
          ((r.bufferDuration >= 0 && r.bufferDuration != call.bufferDuration) ||
           (r.periodicity >= 0 && r.periodicity != call.periodicity)))
        continue;
      if (r.times > 0) --r.times;
      hr = r.result;
      break;
    }
    if (call.step == FakeStep::Initialize) {
      FakeInitializeCall c;
      if (call.endpoint) c.endpoint = *call.endpoint;
      c.shareMode = call.shareMode;
      c.flags = call.flags;
      c.bufferDuration = call.bufferDuration;
      c.periodicity = call.periodicity;
      c.format = FormatCopy(call.format);
      c.result = hr;
      initializeCalls_.push_back(c);
    }
    return hr;
  }

  HRESULT FormatSupport(const WAVEFORMATEX* asked, const EndpointInfo& endpoint, FormatSpec* spec,
                        FormatSpec* closest) override {
    FormatSpec a, near;
    HRESULT read = FormatRead(asked, &a, &near);
    if (read == S_FALSE) a = near;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      if (SUCCEEDED(read)) {
        for (const auto& answer : answers_) {
          if (!answer.asked.SameShape(a)) continue;
          if (answer.result == S_FALSE) *closest = answer.closest;
          if (answer.result == S_OK) *spec = a;
          return answer.result;
        }
      }
    }
    return Backend::FormatSupport(asked, endpoint, spec, closest);
  }

  // --- the script ---
  struct Answer {
    FormatSpec asked;
    HRESULT result;
    FormatSpec closest;
  };

  std::recursive_mutex lock_;
  bool alive_ = true;
  std::vector<EndpointInfo> endpoints_;
  std::string defaults_[2];
  std::vector<FakeRefusal> refusals_;
  std::vector<Answer> answers_;
  std::vector<FakeInitializeCall> initializeCalls_;
  std::vector<FakeStream*> streams_;
  std::vector<FakePlayStream*> players_;
  struct Played {
    std::vector<BYTE> bytes;
    uint64_t silentFrames = 0;
  };
  std::map<std::string, Played> played_;
  int64_t clockUs_ = 0;
};

// What a record stream and a playback stream of the fake share: their
// endpoint, listener, frame size and buffer, and the failed and started
// flags (under the backend's lock).
struct FakeStreamPart {
  FakeStreamPart(std::shared_ptr<FakeBackend> backend, const StreamRequest& request)
      : backend_(std::move(backend)),
        endpoint_(request.endpoint.name),
        listener_(request.listener),
        frameBytes_(request.format.FrameBytes()),
        bufferFrames_(request.bufferFrames) {}
  void Fail() {
    if (failed_) return;
    failed_ = true;
    listener_->OnFailed();
  }

  std::shared_ptr<FakeBackend> backend_;
  std::string endpoint_;
  StreamListener* listener_;
  WORD frameBytes_;
  uint32_t bufferFrames_;
  bool failed_ = false;
  bool started_ = false;
};

class FakeStream final : public Stream, public FakeStreamPart {
 public:
  FakeStream(std::shared_ptr<FakeBackend> backend, const StreamRequest& request)
      : FakeStreamPart(std::move(backend), request) {}
  ~FakeStream() override {
    std::lock_guard<std::recursive_mutex> guard(backend_->lock_);
    auto& list = backend_->streams_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }

  bool Failed() override { return failed_; }
  void Peek(const void** data, size_t* bytes) override {
    *data = nullptr;
    *bytes = 0;
    if (failed_ || queue_.empty()) return;
    const Packet& p = queue_.front();
    *data = p.hole ? nullptr : p.data.data();
    *bytes = p.bytes;
  }
  void Drop() override {
    if (queue_.empty()) return;
    queuedBytes_ -= queue_.front().bytes;
    queue_.pop_front();
  }
  DWORD FragmentFlags() override { return queue_.empty() ? 0 : queue_.front().flags; }
  size_t Readable() override { return failed_ ? 0 : queuedBytes_; }
  bool Latency(int64_t*) override { return false; }
  int64_t ClockUs() override { return backend_->clockUs_; }
  uint32_t BufferFrames() override { return bufferFrames_; }
  REFERENCE_TIME StreamLatency() override { return 0; }
  HRESULT Start() override {
    std::lock_guard<std::recursive_mutex> guard(backend_->lock_);
    if (failed_) return AUDCLNT_E_DEVICE_INVALIDATED;
    started_ = true;
    return S_OK;
  }
  void Stop() override {
    std::lock_guard<std::recursive_mutex> guard(backend_->lock_);
    started_ = false;
  }

  // Under the backend's lock.
  void Feed(const void* data, UINT32 frames, DWORD flags) {
    if (failed_ || !started_) return;
    size_t bytes = static_cast<size_t>(frames) * frameBytes_;
    if (queuedBytes_ + bytes > static_cast<size_t>(bufferFrames_) * frameBytes_) return;  // overflow: lost
    Packet p;
    p.hole = data == nullptr;
    p.bytes = bytes;
    p.flags = flags;
    if (data) p.data.assign(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + bytes);
    queue_.push_back(std::move(p));
    queuedBytes_ += bytes;
    listener_->OnData();
  }

 private:
  struct Packet {
    std::vector<BYTE> data;
    bool hole = false;
    size_t bytes = 0;
    DWORD flags = 0;
  };
  std::deque<Packet> queue_;
  size_t queuedBytes_ = 0;
};

// A playback stream of the fake: what is written waits in its buffer until
// the script's device takes it (FakeAudio::Play).
class FakePlayStream final : public PlayStream, public FakeStreamPart {
 public:
  FakePlayStream(std::shared_ptr<FakeBackend> backend, const StreamRequest& request)
      : FakeStreamPart(std::move(backend), request) {}
  ~FakePlayStream() override {
    std::lock_guard<std::recursive_mutex> guard(backend_->lock_);
    auto& list = backend_->players_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }

  bool Failed() override { return failed_; }
  uint32_t QueuedFrames() override { return failed_ ? 0 : static_cast<uint32_t>(queue_.size() / frameBytes_); }
  bool Write(const void* data, size_t bytes) override {
    if (failed_) return false;
    if (data) queue_.insert(queue_.end(), static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + bytes);
    else queue_.insert(queue_.end(), bytes, BYTE{0});
    return true;
  }
  void Flush() override { queue_.clear(); }
  uint32_t BufferFrames() override { return bufferFrames_; }
  REFERENCE_TIME StreamLatency() override { return 0; }
  HRESULT Start() override {
    std::lock_guard<std::recursive_mutex> guard(backend_->lock_);
    if (failed_) return AUDCLNT_E_DEVICE_INVALIDATED;
    started_ = true;
    return S_OK;
  }
  void Stop() override {
    std::lock_guard<std::recursive_mutex> guard(backend_->lock_);
    started_ = false;
  }

  // Under the backend's lock: the device takes `frames` frames (silence for
  // what is missing) and asks for more.
  void Play(UINT32 frames, std::vector<BYTE>& out, uint64_t& silent) {
    if (failed_ || !started_) return;
    const size_t want = static_cast<size_t>(frames) * frameBytes_;
    const size_t have = std::min(want, queue_.size());
    out.insert(out.end(), queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(have));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(have));
    out.insert(out.end(), want - have, BYTE{0});
    silent += (want - have) / frameBytes_;
    listener_->OnData();
  }

 private:
  std::deque<BYTE> queue_;
};

HRESULT FakeBackend::OpenStream(const StreamRequest& request, std::unique_ptr<Stream>* out) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!alive_) return AUDCLNT_E_DEVICE_INVALIDATED;
  auto it = std::find_if(endpoints_.begin(), endpoints_.end(), [&](const EndpointInfo& e) {
    return e.flow == request.endpoint.flow && e.name == request.endpoint.name;
  });
  if (it == endpoints_.end()) return AUDCLNT_E_DEVICE_INVALIDATED;
  auto stream = std::make_unique<FakeStream>(shared_from_this(), request);
  streams_.push_back(stream.get());
  *out = std::move(stream);
  return S_OK;
}

HRESULT FakeBackend::OpenPlayback(const StreamRequest& request, std::unique_ptr<PlayStream>* out) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!alive_) return AUDCLNT_E_DEVICE_INVALIDATED;
  auto it = std::find_if(endpoints_.begin(), endpoints_.end(), [&](const EndpointInfo& e) {
    return e.flow == eRender && e.name == request.endpoint.name;
  });
  if (it == endpoints_.end()) return AUDCLNT_E_DEVICE_INVALIDATED;
  auto stream = std::make_unique<FakePlayStream>(shared_from_this(), request);
  players_.push_back(stream.get());
  *out = std::move(stream);
  return S_OK;
}

}  // namespace detail

using detail::FakeBackend;

FakeAudio::FakeAudio() : backend_(std::make_shared<FakeBackend>()) { detail::FakeBackendInstall(backend_); }

FakeAudio::~FakeAudio() {
  detail::FakeBackendInstall(nullptr);
  std::lock_guard<std::recursive_mutex> guard(backend_->lock_);
  backend_->alive_ = false;
  for (auto* s : backend_->streams_) s->Fail();
  for (auto* s : backend_->players_) s->Fail();
}

void FakeAudio::EndpointAdd(EDataFlow flow, const std::string& name, const std::u16string& description, DWORD rate,
                            WORD channels) {
  detail::EndpointInfo e;
  e.flow = flow == eCapture ? eCapture : eRender;
  e.name = name;
  e.description = description;
  e.rate = rate;
  e.channels = channels;
  if (e.flow == eRender) e.monitor = name + ".monitor";
  std::lock_guard<std::recursive_mutex> guard(backend_->lock_);
  backend_->endpoints_.push_back(std::move(e));
}

void FakeAudio::EndpointRemove(const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(backend_->lock_);
  auto& list = backend_->endpoints_;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const detail::EndpointInfo& e) { return e.name == name; }),
             list.end());
  for (auto* s : backend_->streams_)
    if (s->endpoint_ == name) s->Fail();
  for (auto* s : backend_->players_)
    if (s->endpoint_ == name) s->Fail();
}

void FakeAudio::DefaultSet(EDataFlow flow, const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(backend_->lock_);
  backend_->defaults_[flow == eRender ? 0 : 1] = name;
}

void FakeAudio::PortsSet(const std::string& endpoint, const std::vector<EndpointPort>& ports,
                         const std::string& active) {
  std::lock_guard<std::recursive_mutex> guard(backend_->lock_);
  for (auto& e : backend_->endpoints_)
    if (e.name == endpoint) {
      e.ports = ports;
      e.activePort = active;
    }
}

std::string FakeAudio::PortActive(const std::string& endpoint) const {
  std::lock_guard<std::recursive_mutex> guard(backend_->lock_);
  for (const auto& e : backend_->endpoints_)
    if (e.name == endpoint) return e.activePort;
  return {};
}

void FakeAudio::Refuse(const FakeRefusal& refusal) {
  std::lock_guard<std::recursive_mutex> guard(backend_->lock_);
  backend_->refusals_.push_back(refusal);
}

void FakeAudio::FormatAnswer(const WAVEFORMATEX& asked, HRESULT result, const WAVEFORMATEX* closest) {
  FakeBackend::Answer a;
  detail::FormatSpec near;
  if (detail::FormatRead(&asked, &a.asked, &near) == S_FALSE) a.asked = near;
  a.result = result;
  if (closest) {
    detail::FormatSpec c;
    if (detail::FormatRead(closest, &c, &near) == S_FALSE) c = near;
    a.closest = c;
  } else if (result == S_FALSE) {
    a.result = E_INVALIDARG;  // S_FALSE needs the closest format
  }
  std::lock_guard<std::recursive_mutex> guard(backend_->lock_);
  backend_->answers_.push_back(a);
}

void FakeAudio::Feed(const std::string& endpoint, const void* data, UINT32 frames, DWORD flags) {
  std::lock_guard<std::recursive_mutex> guard(backend_->lock_);
  DWORD rate = 48000;
  for (const auto& e : backend_->endpoints_)
    if (e.name == endpoint) rate = e.rate;
  backend_->clockUs_ += detail::DurationOf(frames, rate) / 10;
  for (auto* s : backend_->streams_)
    if (s->endpoint_ == endpoint) s->Feed(data, frames, flags);
}

void FakeAudio::ClockAdvance(REFERENCE_TIME duration) {
  std::lock_guard<std::recursive_mutex> guard(backend_->lock_);
  if (duration > 0) backend_->clockUs_ += duration / 10;
}

void FakeAudio::StreamsFail(const std::string& endpoint) {
  std::lock_guard<std::recursive_mutex> guard(backend_->lock_);
  for (auto* s : backend_->streams_)
    if (s->endpoint_ == endpoint) s->Fail();
  for (auto* s : backend_->players_)
    if (s->endpoint_ == endpoint) s->Fail();
}

void FakeAudio::Play(const std::string& endpoint, UINT32 frames) {
  std::lock_guard<std::recursive_mutex> guard(backend_->lock_);
  DWORD rate = 48000;
  for (const auto& e : backend_->endpoints_)
    if (e.name == endpoint) rate = e.rate;
  backend_->clockUs_ += detail::DurationOf(frames, rate) / 10;
  auto& played = backend_->played_[endpoint];
  for (auto* s : backend_->players_)
    if (s->endpoint_ == endpoint) s->Play(frames, played.bytes, played.silentFrames);
}

std::vector<BYTE> FakeAudio::Played(const std::string& endpoint) const {
  std::lock_guard<std::recursive_mutex> guard(backend_->lock_);
  auto it = backend_->played_.find(endpoint);
  return it == backend_->played_.end() ? std::vector<BYTE>() : it->second.bytes;
}

uint64_t FakeAudio::PlayedSilentFrames(const std::string& endpoint) const {
  std::lock_guard<std::recursive_mutex> guard(backend_->lock_);
  auto it = backend_->played_.find(endpoint);
  return it == backend_->played_.end() ? 0 : it->second.silentFrames;
}

std::vector<FakeInitializeCall> FakeAudio::InitializeCalls() const {
  std::lock_guard<std::recursive_mutex> guard(backend_->lock_);
  return backend_->initializeCalls_;
}

int FakeAudio::StreamCount(const std::string& endpoint, bool startedOnly) const {
  std::lock_guard<std::recursive_mutex> guard(backend_->lock_);
  int n = 0;
  for (auto* s : backend_->streams_)
    if (s->endpoint_ == endpoint && (!startedOnly || s->started_)) ++n;
  for (auto* s : backend_->players_)
    if (s->endpoint_ == endpoint && (!startedOnly || s->started_)) ++n;
  return n;
}

}  // namespace caldre::audio
