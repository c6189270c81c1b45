// Additions of our audio endpoint layer that Windows has no name for: the
// server time-out, dropping the connection, and the scripted fake backend
// that tests put in place of PulseAudio (docs/audio-endpoints.md).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mmdeviceapi.h"

namespace caldre::audio {

// --- the server -------------------------------------------------------------

// Every call that talks to the PulseAudio server (connecting included) waits
// at most this long in all, then fails with AUDCLNT_E_SERVICE_NOT_RUNNING.
// Default 2000 ms, or the environment variable CALDRE_AUDIO_TIMEOUT_MS read
// when the library loads. Stop, Release and disconnecting never wait.
CALDRE_EXPORT void ServerTimeoutSet(DWORD milliseconds);
CALDRE_EXPORT DWORD ServerTimeoutGet();

// Drops the process's connection to the server: its open streams fail
// (AUDCLNT_E_DEVICE_INVALIDATED), and the next call connects anew to the
// server the environment names then. Does not wait for the server.
CALDRE_EXPORT void ServerDisconnect();

// --- ports ------------------------------------------------------------------

// One port of an endpoint: an input or output of the device behind it
// ("Line In", "Microphone"), as the server names it. Unplugged ports are
// listed too (available false).
struct EndpointPort {
  std::string name;            // the server's name, used to choose it
  std::u16string description;  // what a user reads
  bool available = true;
};

// The ports of an endpoint in the server's order and the name of its active
// one (empty: none). An endpoint without ports answers an empty list.
// Gone: AUDCLNT_E_DEVICE_INVALIDATED; the server gone: the time-out's error.
CALDRE_EXPORT HRESULT EndpointPortsGet(IMMDevice* endpoint, std::vector<EndpointPort>* ports, std::string* active);
// Makes the port of that name the endpoint's active one. A name the
// endpoint does not list: E_INVALIDARG, nothing changes.
CALDRE_EXPORT HRESULT EndpointPortSet(IMMDevice* endpoint, const std::string& port);

// --- the scripted fake backend ---------------------------------------------

// The steps whose calls a script can refuse.
enum class FakeStep {
  EnumAudioEndpoints,
  GetDefaultAudioEndpoint,
  GetDevice,
  OpenPropertyStore,
  Activate,
  GetMixFormat,
  IsFormatSupported,
  Initialize,
  GetBufferSize,
  GetStreamLatency,
  GetDevicePeriod,
  GetService,
  SetEventHandle,
  Start,
  Stop,
  Reset,
  GetNextPacketSize,
  GetBuffer,
};

// Refuses calls of one step with a result. Matching calls are refused
// `times` times (-1: every time); `endpoint` limits the refusal to one
// endpoint (empty: any); for Initialize, a buffer duration or periodicity
// other than -1 limits it to calls with that value.
struct FakeRefusal {
  FakeStep step = FakeStep::Initialize;
  HRESULT result = E_FAIL;
  int times = -1;
  std::string endpoint;
  REFERENCE_TIME bufferDuration = -1;
  REFERENCE_TIME periodicity = -1;
};

// One Initialize call as it reached the endpoint (refused ones included);
// result is the script's answer (S_OK: the call went on).
struct FakeInitializeCall {
  std::string endpoint;
  AUDCLNT_SHAREMODE shareMode = AUDCLNT_SHAREMODE_SHARED;
  DWORD flags = 0;
  REFERENCE_TIME bufferDuration = 0;
  REFERENCE_TIME periodicity = 0;
  WAVEFORMATEXTENSIBLE format{};  // as given (at most 40 bytes of it)
  HRESULT result = S_OK;
};

namespace detail {
class FakeBackend;
}

// While an object of this class lives, the process's endpoints are its
// scripted ones instead of the PulseAudio server's: enumerators, endpoints
// and clients made meanwhile use it (and keep using it after it is gone,
// failing as a removed device). One at a time.
//
// Packets reach started streams only through Feed; their timing (positions,
// discontinuity detection) follows a clock that advances with the fed frames
// and with ClockAdvance, so scripts are exact whatever the machine's speed.
class CALDRE_EXPORT FakeAudio {
 public:
  FakeAudio();
  ~FakeAudio();
  FakeAudio(const FakeAudio&) = delete;
  FakeAudio& operator=(const FakeAudio&) = delete;

  // A render (a sink: captured through its loopback) or capture endpoint;
  // its mix format is 32-bit float at the rate and channel count given.
  // Endpoints keep the order they were added in.
  void EndpointAdd(EDataFlow flow, const std::string& name, const std::u16string& description, DWORD rate = 48000,
                   WORD channels = 2);
  // Removes it: its streams fail (AUDCLNT_E_DEVICE_INVALIDATED).
  void EndpointRemove(const std::string& name);
  // The default endpoint of a flow (empty name: none).
  void DefaultSet(EDataFlow flow, const std::string& name);
  // The ports of an endpoint and its active one (EndpointPortSet changes it).
  void PortsSet(const std::string& endpoint, const std::vector<EndpointPort>& ports, const std::string& active);
  std::string PortActive(const std::string& endpoint) const;

  void Refuse(const FakeRefusal& refusal);
  // IsFormatSupported answers `result` (and `closest`, given, with S_FALSE)
  // for formats equal to `asked` in sample type, rate and channels.
  void FormatAnswer(const WAVEFORMATEX& asked, HRESULT result, const WAVEFORMATEX* closest);

  // One packet of `frames` frames to every started stream of the endpoint
  // (the loopback streams of a render endpoint): data in each stream's own
  // format, or null for a hole (delivered as silence). flags are passed on
  // (AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY). Each packet sets the stream's
  // event. Packets beyond a stream's buffer are dropped, as a device does.
  void Feed(const std::string& endpoint, const void* data, UINT32 frames, DWORD flags = 0);
  // The device of a render endpoint takes `frames` frames from every
  // started playback stream of it: what a stream lacks is played as silence
  // (an underrun). Each take asks the stream for more (its event is set).
  // What was played is appended to the endpoint's record, stream after
  // stream.
  void Play(const std::string& endpoint, UINT32 frames);
  std::vector<BYTE> Played(const std::string& endpoint) const;
  // Frames of silence the device played because a stream had none.
  uint64_t PlayedSilentFrames(const std::string& endpoint) const;
  // Moves the clock on without frames (frames lost in between).
  void ClockAdvance(REFERENCE_TIME duration);
  // Makes every stream of the endpoint fail, as a failing server does.
  void StreamsFail(const std::string& endpoint);

  std::vector<FakeInitializeCall> InitializeCalls() const;
  // Streams of the endpoint that are initialised, and those started
  // (record and playback streams alike).
  int StreamCount(const std::string& endpoint, bool startedOnly = false) const;

 private:
  std::shared_ptr<detail::FakeBackend> backend_;
};

}  // namespace caldre::audio
