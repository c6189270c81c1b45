// One timed audio buffer shared by a producer, a consumer and a mark setter
// on three threads: the producer and the consumer hold the buffer lock for
// their sequences, the mark setter works through the marks lock alone. The
// consumer sees every sample once, in order.
#include "audio/audiobuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(AudioBufferThreads, ProducerConsumerAndMarkSetter) {
  KAudioBuffer2* b = nullptr;
  ASSERT_EQ(AudioBufferCreate(&b), S_OK);
  const K_AUD_PROPS p{2, 48000, 16, 0};
  constexpr int kPackets = 400;
  constexpr int kPacket = 441;
  std::atomic<bool> produced{false};

  std::thread producer([&] {
    std::vector<int16_t> packet(kPacket * 2);
    int value = 0;
    for (int i = 0; i < kPackets; ++i) {
      for (int k = 0; k < kPacket; ++k, ++value) {
        packet[2 * k] = static_cast<int16_t>(value);
        packet[2 * k + 1] = static_cast<int16_t>(-value);
      }
      AudioBufferLockGuard guard(b);
      ASSERT_EQ(AudioBufferPut(b, &p, packet.data(), static_cast<int64_t>(packet.size() * 2)), S_OK);
    }
    produced = true;
  });

  std::thread marks([&] {
    int64_t last = 0;
    for (int i = 0; !produced || i < 10; ++i) {
      last = AudioBufferMarkSet(b, i % 3 == 0);
      EXPECT_GE(last, 0);
      EXPECT_GE(AudioBufferFirstMark(b), -1);
      std::this_thread::yield();
    }
  });

  int expected = 0;
  std::vector<int16_t> got(1000 * 2);
  while (expected < kPackets * kPacket) {
    if (AudioBufferSamplesGet(b) == 0) std::this_thread::yield();  // the count needs no buffer lock
    AudioBufferLockGuard guard(b);
    const int64_t n = AudioBufferGetConverted(b, nullptr, got.data(), std::min<int64_t>(1000, AudioBufferSamplesGet(b)));
    for (int64_t k = 0; k < n; ++k, ++expected) {
      ASSERT_EQ(got[2 * k], static_cast<int16_t>(expected));
      ASSERT_EQ(got[2 * k + 1], static_cast<int16_t>(-expected));
    }
    AudioBufferDiscard(b, n);
  }
  producer.join();
  marks.join();
  EXPECT_EQ(AudioBufferSamplesGet(b), 0);
  b->Release();
}

}  // namespace
