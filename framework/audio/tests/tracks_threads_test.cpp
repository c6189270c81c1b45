// Clients change gains, mutes, modes, order, channel counts and tracks of
// an owner while its frame thread runs frames through it; every frame comes
// out whole (at most 32 channels, as many bytes as its format says), and
// held tracks of a gone owner are detached. Run under the thread sanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "audio/tracks.h"
#include "runtimeframes.h"

namespace {

using audiotest::Channels;
using audiotest::MakeFrame;
using audiotest::Owner;

TEST(AudioTracksThreads, ClientsChangeTracksWhileFramesPass) {
  Owner* owner = nullptr;
  CComPtr<IKAudio> a = Owner::Make(&owner);
  std::vector<CComPtr<IKXFrame>> frames;
  for (int k = 0; k < 4; ++k)
    frames.push_back(MakeFrame(8, 480, 16, 48000, 0b10101010, [](int c, int i) { return c * 100 + i; }));
  ASSERT_EQ(owner->Audio_Process(frames[0], nullptr, nullptr, nullptr), S_OK);

  std::atomic<bool> stop{false};
  std::atomic<int> processed{0};
  std::thread frameThread([&] {
    for (int n = 0; n < 300; ++n) {
      CComPtr<IKXFrame> f = MakeFrame(8, 480, 16, 48000, 0b10101010, [](int c, int i) { return c * 100 + i; });
      K_AV_PROPS format{};
      INT bytes = 0;
      const HRESULT hr = owner->Audio_Process(f, &format, nullptr, &bytes);
      EXPECT_TRUE(SUCCEEDED(hr));
      EXPECT_LE(format.audProps.nChannels, 32);
      EXPECT_EQ(bytes, format.audProps.nChannels * 480 * 2);
      processed.fetch_add(1);
    }
    stop = true;
  });
  auto client = [&](int seed) {
    unsigned r = static_cast<unsigned>(seed);
    auto next = [&r] { return r = r * 1103515245u + 12345u, static_cast<int>((r >> 16) & 0x7FFF); };
    while (!stop) {
      CComPtr<IKAudioTrack> t;
      if (FAILED(a->AudioTrackGetByIndex(next() % 5, nullptr, &t)) || !t) continue;
      switch (next() % 8) {
        case 0: t->TrackGainSet(next() % 3 - 1, -(next() % 40), (next() % 3) * 0.01); break;
        case 1: t->TrackMuteSet(next() % 2, next() % 2, 0.005); break;
        case 2: t->TrackModeSet(static_cast<eKAudioTrackMode>(next() % 6), next() % 5, -6); break;
        case 3: t->TrackOrderSet(next() % 5); break;
        case 4: t->TrackChannelsSet(next() % 4); break;
        case 5: {
          CComPtr<IKAudioTrack> v;
          if (SUCCEEDED(a->AudioTrackAdd(next() % 4, CComBSTR(u"1, 0"), nullptr, &v)) && v) {
            v->TrackModeSet(eKAT_Enabled_AddTo, 0, 0);
            a->AudioTrackRemove(v);
          }
          break;
        }
        case 6: {
          K_AUDIO_TRACK_LOUDNESS before{}, after{};
          t->TrackLoudnessGet(&before, &after);
          EXPECT_LE(after.nValidChannels, 32);
          break;
        }
        default: a->AudioSplitStringSet(CComBSTR(next() % 2 ? u"2, 2, 2, 2" : u"4, 4")); break;
      }
    }
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) clients.emplace_back(client, i + 1);
  frameThread.join();
  for (std::thread& c : clients) c.join();
  EXPECT_EQ(processed.load(), 300);
}

TEST(AudioTracksThreads, ATrackOutlivesItsOwnerWhileCallsPass) {
  for (int round = 0; round < 20; ++round) {
    Owner* owner = nullptr;
    CComPtr<IKAudio> a = Owner::Make(&owner);
    CComPtr<IKXFrame> f = MakeFrame(4, 64, 16, 48000, 0b10, [](int c, int i) { return c + i; });
    ASSERT_EQ(owner->Audio_Process(f, nullptr, nullptr, nullptr), S_OK);
    CComPtr<IKAudioTrack> held;
    ASSERT_EQ(a->AudioTrackGetByIndex(1, nullptr, &held), S_OK);
    std::atomic<bool> go{false};
    std::thread caller([&] {
      while (!go) std::this_thread::yield();
      for (int k = 0; k < 200; ++k) {
        const HRESULT hr = held->TrackOrderSet(k % 2);
        EXPECT_TRUE(SUCCEEDED(hr) || hr == E_NOINTERFACE) << std::hex << hr;
      }
    });
    go = true;
    a.Release();  // the owner goes while the calls pass
    caller.join();
    EXPECT_EQ(held->TrackModeSet(eKAT_Enabled, 0, 0), E_NOINTERFACE);
  }
}

}  // namespace
