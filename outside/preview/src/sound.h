// The preview's sound: the frames' audio played on a render endpoint
// through the audio endpoint layer (platform/audio), chosen by a name of
// the endpoint list (none: the default endpoint), with an attenuation per
// channel.
//
// Play converts a frame's audio to float (the audio core's converter),
// keeps the chosen channels ("preview.audio_channels": a list of channel
// numbers from 0; empty: the frame's channels), applies the attenuation and
// writes it to an event-driven shared-mode stream of the buffer's duration
// ("audio.buffer_size_msec"). A frame that is not live waits for room (the
// device paces the source, as a preview that plays sound does); what finds
// no room in time is dropped and counted as an overflow. The endpoint plays
// silence while nothing comes (an underrun), and the writer counts the
// silence it finds played. Without a server, or with audio off, sound is
// dropped and counted.
//
// One lock serialises every call; the stream is made on the first frame and
// made again when the frames' rate or channels, the endpoint or the buffer
// change.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <atlbase.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <vfwmsgs.h>

#include <audio/converter.h>
#include <typelib/types.h>

namespace preview {

inline constexpr int kSoundChannelsMax = 32;

// The render endpoints' friendly names, repeated names numbered ("Speakers
// (2)"), with the endpoint of each; empty without a server.
struct SoundEndpoint {
  std::u16string name;
  CComPtr<IMMDevice> device;
};
std::vector<SoundEndpoint> SoundEndpoints();
// The list as one text: names joined by ",", a name's own commas as ";".
std::u16string SoundEndpointsText(const std::vector<SoundEndpoint>& endpoints);

class PreviewSound {
 public:
  PreviewSound();
  ~PreviewSound();
  PreviewSound(const PreviewSound&) = delete;
  PreviewSound& operator=(const PreviewSound&) = delete;

  // The endpoint by a name of the list (empty: the default one).
  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND) for a name not listed (nothing
  // changes); with no server only the empty name is taken.
  HRESULT EndpointSet(const std::u16string& name);
  std::u16string EndpointGet();
  // 20 ms to 10 s; other values are clamped.
  void BufferSet(int milliseconds);
  // "preview.audio_channels": channel numbers separated by "," or blanks.
  // E_INVALIDARG for another text or a number beyond 31 (nothing changes).
  HRESULT ChannelsSet(const std::u16string& text);
  // dB per channel (-1: all): not finite E_INVALIDARG, above 0 clamped to 0;
  // channels beyond 31 E_INVALIDARG.
  HRESULT AttenuationSet(int channel, double db);
  HRESULT AttenuationGet(int channel, double* db);

  // Plays a frame's interleaved audio. S_OK when it was written (all of it,
  // or the part that found room); S_FALSE when nothing was played (no room,
  // nothing to play); kSoundNoStream (the frames' "audio not rendered")
  // when there is no stream to play it on (no server, no endpoint): nothing
  // paced the frame.
  static constexpr HRESULT kSoundNoStream = VFW_S_AUDIO_NOT_RENDERED;
  HRESULT Play(const BYTE* data, int samples, const K_AUD_PROPS& format, bool live);
  // Lets the stream go (ObjectClose; the next frame opens it again).
  void Close();

  // Frames dropped for lack of room, frames dropped without a stream, and
  // frames of silence the endpoint played because nothing was there.
  uint64_t Overflows() const { return overflow_.load(); }
  uint64_t Dropped() const { return dropped_.load(); }
  uint64_t Underruns() const { return underrun_.load(); }
  uint64_t Played() const { return played_.load(); }

 private:
  HRESULT Open(const K_AUD_PROPS& format, int channels);
  void CloseLocked();

  std::mutex lock_;
  std::u16string endpoint_;
  int bufferMs_ = 200;
  std::vector<int> channels_;
  double attenuation_[kSoundChannelsMax] = {};
  float gain_[kSoundChannelsMax];
  // The open stream and what it was opened for.
  CComPtr<IAudioClient> client_;
  CComPtr<IAudioRenderClient> render_;
  HANDLE event_ = nullptr;
  UINT32 bufferFrames_ = 0;
  K_AUD_PROPS streamFormat_{};
  int streamChannels_ = 0;
  bool started_ = false;
  bool failed_ = false;  // no server or no endpoint: retried at the next change
  UINT64 written_ = 0;   // frames written since the stream was made
  // Room the stream had at the last padding query less what was written
  // since (it only grows while the endpoint plays), and until when the
  // frames queued then and since last at the least (tick count): before
  // then the endpoint cannot have run dry, so a block that fits is written
  // without asking the padding again.
  UINT32 knownRoom_ = 0;
  ULONGLONG queuedUntilMs_ = 0;
  AudioFormatConverter converter_;
  std::vector<float> floats_;
  std::atomic<uint64_t> overflow_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> underrun_{0};
  std::atomic<uint64_t> played_{0};
};

}  // namespace preview
