// The seam between the endpoint objects (enumerator, endpoints, audio and
// capture clients: written once) and what serves them: the PulseAudio
// server (pulse.cpp) or the scripted fake of the tests (fake.cpp).
//
// Locking: each backend has one lock (PulseAudio: the threaded main loop's).
// Stream state is read and changed only under it, and a stream's listener is
// called with it held, on the backend's own thread (PulseAudio's main loop)
// or on the thread that feeds the fake. A listener must not block.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <caldreaudio.h>

#include "format.h"

namespace caldre::audio::detail {

struct EndpointInfo {
  EDataFlow flow = eRender;
  std::string name;             // the sink's or source's name on the server
  std::u16string description;   // the friendly name
  DWORD rate = 48000;
  WORD channels = 2;
  std::vector<int> positions;   // the server's channel positions (empty: unknown)
  std::string monitor;          // render: the source that loops the sink back
  std::vector<EndpointPort> ports;  // in the server's order
  std::string activePort;           // empty: none
};

// What the endpoint objects tell a backend about one call of a step, so that
// a script can refuse it.
struct StepCall {
  FakeStep step;
  const std::string* endpoint = nullptr;
  // Initialize
  AUDCLNT_SHAREMODE shareMode = AUDCLNT_SHAREMODE_SHARED;
  DWORD flags = 0;
  REFERENCE_TIME bufferDuration = 0;
  REFERENCE_TIME periodicity = 0;
  const WAVEFORMATEX* format = nullptr;
};

// Told of a stream's events, with the backend's lock held.
class StreamListener {
 public:
  virtual void OnData() = 0;    // new frames are readable (playback: the server asks for more)
  virtual void OnFailed() = 0;  // the stream ended for good (device gone, server lost)

 protected:
  ~StreamListener() = default;
};

struct StreamRequest {
  EndpointInfo endpoint;
  bool loopback = false;
  FormatSpec format;
  uint32_t fragmentFrames = 0;  // packet size the server is asked for
  uint32_t bufferFrames = 0;    // frames kept before the oldest are lost
  StreamListener* listener = nullptr;
};

// One record stream. Created corked.
class Stream {
 public:
  virtual ~Stream() = default;  // disconnects; never waits for the server; called without the lock

  // With the backend's lock held:
  virtual bool Failed() = 0;
  // The oldest fragment not yet dropped: *bytes 0 when there is none, *data
  // null for a hole of *bytes.
  virtual void Peek(const void** data, size_t* bytes) = 0;
  virtual void Drop() = 0;
  // Packet flags the source gave the peeked fragment (the fake's script).
  virtual DWORD FragmentFlags() { return 0; }
  virtual size_t Readable() = 0;  // bytes waiting, the peeked fragment included
  // Age of the oldest unread frame in microseconds (negative: a monitor's
  // frames not yet played); false when not known yet.
  virtual bool Latency(int64_t* usec) = 0;
  // The clock frames are counted against, microseconds.
  virtual int64_t ClockUs() = 0;
  virtual uint32_t BufferFrames() = 0;        // as granted
  virtual REFERENCE_TIME StreamLatency() = 0;  // at initialisation, >= 0

  // Without the lock:
  virtual HRESULT Start() = 0;  // waits for the server, at most the time-out
  virtual void Stop() = 0;      // never waits
};

// One playback stream. Created corked. Frames written are played in order;
// when the writer falls behind the device plays silence and goes on with
// the next frame written (nothing written is skipped).
class PlayStream {
 public:
  virtual ~PlayStream() = default;  // disconnects; never waits for the server; called without the lock

  // With the backend's lock held:
  virtual bool Failed() = 0;
  // Frames written and not yet taken by the server's device (the padding).
  virtual uint32_t QueuedFrames() = 0;
  // Appends bytes (whole frames); null data writes silence. False when the
  // stream failed.
  virtual bool Write(const void* data, size_t bytes) = 0;
  // Drops what was written and not yet played (Reset of a stopped stream).
  virtual void Flush() = 0;
  virtual uint32_t BufferFrames() = 0;         // as granted
  virtual REFERENCE_TIME StreamLatency() = 0;  // at initialisation, >= 0

  // Without the lock:
  virtual HRESULT Start() = 0;  // waits for the server, at most the time-out
  virtual void Stop() = 0;      // never waits
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;

  // The endpoints of one flow in the server's order, and the name of its
  // default endpoint (empty: none). One round trip.
  virtual HRESULT Endpoints(EDataFlow flow, std::vector<EndpointInfo>* out, std::string* defaultName) = 0;
  // One endpoint as it is now; E_NOTFOUND when gone.
  virtual HRESULT Endpoint(EDataFlow flow, const std::string& name, EndpointInfo* out) = 0;
  virtual HRESULT OpenStream(const StreamRequest& request, std::unique_ptr<Stream>* out) = 0;
  // A playback stream on a render endpoint; the listener's OnData runs each
  // time the server asks for at least one fragment more.
  virtual HRESULT OpenPlayback(const StreamRequest& request, std::unique_ptr<PlayStream>* out) = 0;
  // Makes a listed port the endpoint's active one; E_INVALIDARG for a port
  // it does not list, E_NOTFOUND when the endpoint is gone.
  virtual HRESULT PortSet(EDataFlow flow, const std::string& endpoint, const std::string& port) = 0;

  // A script's answer to a call (S_OK: go on).
  virtual HRESULT Scripted(const StepCall&) { return S_OK; }
  // Shared-mode support of a format on an endpoint: S_OK, or S_FALSE with
  // *closest, or an error. By default the server's rules (FormatRead).
  virtual HRESULT FormatSupport(const WAVEFORMATEX* asked, const EndpointInfo& endpoint, FormatSpec* spec,
                                FormatSpec* closest);
};

class BackendLock {
 public:
  explicit BackendLock(Backend& b) : b_(b) { b_.Lock(); }
  ~BackendLock() { b_.Unlock(); }
  BackendLock(const BackendLock&) = delete;
  BackendLock& operator=(const BackendLock&) = delete;

 private:
  Backend& b_;
};

// The backend new objects use: the fake while one is installed, else the
// process's PulseAudio connection.
std::shared_ptr<Backend> CurrentBackend();
std::shared_ptr<Backend> PulseBackendGet();
void FakeBackendInstall(std::shared_ptr<Backend> fake);  // null: PulseAudio again

// The mix format of an endpoint: 32-bit float at its rate and channel count,
// with the speaker bits of its positions when they name speakers in
// ascending order.
FormatSpec MixFormatOf(const EndpointInfo& endpoint);

// Speaker bit of a PulseAudio channel position (0: none).
DWORD SpeakerOfPosition(int position);

// The endpoint identifier texts: "{0.0.0.00000000}.<name>" for render,
// "{0.0.1.00000000}.<name>" for capture.
std::u16string EndpointId(EDataFlow flow, const std::string& name);
bool EndpointIdParse(const char16_t* id, EDataFlow* flow, std::string* name);

}  // namespace caldre::audio::detail
