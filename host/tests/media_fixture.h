// The server of the preview, renderer, live input and writer command tests:
// stand-ins of those four classes (device_fixtures.h) and of the playlist
// (playlist_fixtures.h) writing one log, the other classes from the object
// stand-ins (object_fixtures.h). Made at the start: playlist P0 (ID 0),
// mixer 0, live input L0 (ID 0), previews V0 and V1, renderer R0, writer W0.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device_fixtures.h"
#include "object_fixtures.h"
#include "playlist_fixtures.h"
#include "server_fixture.h"

namespace caldre::host::test {

struct MediaCase {
  const char* label;
  std::function<void(Media&)> setup;  // on the object the command names
  std::string request;
  std::vector<std::string> calls;
  std::string reply;
};

class MediaServerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    others_ = std::make_unique<FixtureWorld>(
        std::set<std::string>{"KPlaylist", "KFile", "KPreview", "KRenderer", "KLive", "KWriter"});
    playlists_ = std::make_unique<PlaylistClasses>(world_);
    media_ = std::make_unique<MediaClasses>(world_, [this](IUnknown* o) { return NameOf(o); });
    onWait_ = [this](int ms) { world_.Note("wait " + std::to_string(ms)); };
    Start();
    ASSERT_EQ(Ask("PlaylistCreate"), "600 0");
    ASSERT_EQ(Ask("MixerCreate"), "600 0");
    ASSERT_EQ(Ask("LiveCreate"), "600 0");
    ASSERT_EQ(Ask("PreviewCreate"), "600 0");
    ASSERT_EQ(Ask("PreviewCreate"), "600 1");
    ASSERT_EQ(Ask("RendererCreate"), "600 0");
    ASSERT_EQ(Ask("WriterCreate"), "600 0");
    world_.TakeLog();
  }
  void TearDown() override {
    StopServer();
    media_.reset();
    playlists_.reset();
    others_.reset();
    ServerTest::TearDown();
  }

  std::string NameOf(IUnknown* object) {
    std::string label = media_->LabelOf(object);
    if (!label.empty()) return label;
    CComPtr<IUnknown> identity;
    object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
    for (size_t i = 0; List* p = playlists_->Playlist(i); ++i)
      if (p->GetUnknown() == identity.p) return p->label;
    return others_->NameOf(object);
  }

  Media& M(char kind, size_t i = 0) { return *media_->Made(kind, i); }
  static void Reset(Media& m) {
    m.states = {eKS_Closed};
    m.stateCalls = 0;
    m.frame.Release();
    m.audioIndex = -1;
    m.devices.clear();
    m.video.clear();
    m.audio.clear();
    m.tracks = 0;
    m.props.clear();
    m.fileName.clear();
    m.configs.clear();
    m.chosen.clear();
    m.settings.clear();
    m.configLine.clear();
  }
  // Each case on the object of class letter `kind` (its first one).
  void Run(char kind, const std::vector<MediaCase>& cases) {
    for (const MediaCase& k : cases) {
      for (char c : {'V', 'R', 'L', 'W'})
        for (size_t i = 0; Media* m = media_->Made(c, i); ++i) Reset(*m);
      world_.answers.clear();
      if (k.setup) k.setup(M(kind));
      world_.TakeLog();
      EXPECT_EQ(Ask(Expand(k.request)), Expand(k.reply)) << k.label;
      std::vector<std::string> calls;
      for (const std::string& c : k.calls) calls.push_back(Expand(c));
      EXPECT_EQ(world_.TakeLog(), calls) << k.label;
    }
  }
  virtual std::string Expand(std::string text) { return text; }

  // Every command of `family` once, each request marked; its request line is
  // in the log unless its name is in `unlogged`. Polls get "IDs=0".
  void EachCommandLogsAsDesigned(const CommandFamily& family, const std::set<std::string>& unlogged) {
    for (size_t i = 0; i < family.count; ++i) {
      const std::string name = family.commands[i].name;
      const std::string request = name + " ID=0 IDs=0 Mark=" + std::to_string(i);
      Ask(request);
      EXPECT_EQ(Log().find(": " + request + "\r\n") != std::string::npos, unlogged.count(name) == 0) << name;
    }
  }
  static K_VID_PROPS Video(int w, int h, double rate, int ax = 16, int ay = 9, int interlace = 0) {
    K_VID_PROPS p{};
    p.fccType = eKXCC_UYVY;
    p.nWidth = w;
    p.nHeight = h;
    p.dblRate = rate;
    p.nAspectX = static_cast<SHORT>(ax);
    p.nAspectY = static_cast<SHORT>(ay);
    p.eInterlace = static_cast<eKInterlace>(interlace);
    return p;
  }
  static K_AUD_PROPS Audio(int channels, int rate, int bits) {
    K_AUD_PROPS p{};
    p.nChannels = channels;
    p.nSamplesPerSec = rate;
    p.nBitsPerSample = bits;
    return p;
  }

  PlaylistWorld world_;
  std::unique_ptr<FixtureWorld> others_;
  std::unique_ptr<PlaylistClasses> playlists_;
  std::unique_ptr<MediaClasses> media_;
};

}  // namespace caldre::host::test
