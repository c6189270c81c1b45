// The byte ring: fill, wrap, consume, copy-out, writes that meet a full
// ring, and resizes that keep what is held; the audio ring's sample
// positions.
#include "runtime/ringbuffer.h"

#include "runtime/mediaformat.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace {

struct Ring {
  CRingBuffer* r = new CRingBuffer;
  explicit Ring(uint32_t capacity) {
    r->AddRef();
    EXPECT_TRUE(RingBufferResize(r, capacity, true));
  }
  ~Ring() { r->Release(); }
  std::string Held() const {
    std::string s(RingBufferFillGet(r), '\0');
    uint32_t n = 0;
    RingBufferCopyOut(r, s.data(), s.size(), &n);
    s.resize(n);
    return s;
  }
  uint32_t Write(const std::string& s) {
    uint32_t n = 0;
    EXPECT_TRUE(RingBufferWrite(r, s.data(), s.size(), &n));
    return n;
  }
};

TEST(RingBuffer, EmptyFullAndWrapped) {
  Ring ring(8);
  EXPECT_TRUE(RingBufferIsEmpty(ring.r));
  EXPECT_EQ(ring.r->writeIndex, -1);
  EXPECT_EQ(ring.Write("abcde"), 5u);
  EXPECT_EQ(ring.Write("fghij"), 3u);  // only what is free: never over unread bytes
  EXPECT_EQ(RingBufferFillGet(ring.r), 8u);
  EXPECT_EQ(ring.r->readIndex, static_cast<uint32_t>(ring.r->writeIndex));  // read == write: full
  EXPECT_EQ(ring.Held(), "abcdefgh");
  uint32_t n = 0;
  EXPECT_TRUE(RingBufferConsume(ring.r, 6, &n));
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(ring.Write("XYZW"), 4u);  // wraps round the end
  EXPECT_EQ(ring.Held(), "ghXYZW");
  const BYTE *p1, *p2;
  uint32_t n1, n2;
  EXPECT_EQ(RingBufferRegions(ring.r, 100, &p1, &n1, &p2, &n2), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p1), n1), "gh");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p2), n2), "XYZW");
  std::string out(3, '\0');
  EXPECT_TRUE(RingBufferRead(ring.r, out.data(), 3, &n));
  EXPECT_EQ(out, "ghX");
  // Consuming all that is held (or more) empties the ring.
  EXPECT_TRUE(RingBufferConsume(ring.r, 100, &n));
  EXPECT_EQ(n, 3u);
  EXPECT_TRUE(RingBufferIsEmpty(ring.r));
  EXPECT_EQ(ring.r->readIndex, 0u);
  EXPECT_EQ(ring.r->writeIndex, -1);
}

TEST(RingBuffer, RefusalsAndSilence) {
  CRingBuffer* bare = new CRingBuffer;
  bare->AddRef();
  uint32_t n = 9;
  EXPECT_FALSE(RingBufferConsume(bare, 1, &n));
  EXPECT_FALSE(RingBufferWrite(bare, "x", 1, &n));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(RingBufferFillGet(bare), 0u);
  bare->Release();
  Ring ring(4);
  EXPECT_FALSE(RingBufferWrite(ring.r, nullptr, 2, &n));
  EXPECT_TRUE(RingBufferWriteSilence(ring.r, 3, &n));
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(ring.Held(), std::string(3, '\0'));
  EXPECT_TRUE(RingBufferConsume(ring.r, 0, &n));
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(RingBufferResize(ring.r, 0x80000000u, true));
  EXPECT_EQ(RingBufferCapacity(ring.r), 4u);
}

TEST(RingBuffer, ResizeKeepsWhatIsHeld) {
  struct Case {
    uint32_t capacity;
    bool force;
    uint32_t expectedCapacity;
    const char* held;
  } cases[] = {
      {16, false, 16, "cdefgh"},  // grows: the wrapped bytes come back in order
      {8, false, 8, "cdefgh"},    // same capacity: nothing changes
      {4, false, 8, "cdefgh"},    // smaller without force: nothing changes
      {4, true, 4, "cdef"},       // smaller with force: the oldest bytes stay
  };
  for (const Case& c : cases) {
    Ring ring(8);
    ring.Write("abcdef");
    RingBufferConsume(ring.r, 2);
    ring.Write("gh");  // wrapped: "cdef" at the end, "gh" at the start
    EXPECT_TRUE(RingBufferResize(ring.r, c.capacity, c.force));
    EXPECT_EQ(RingBufferCapacity(ring.r), c.expectedCapacity) << c.capacity;
    EXPECT_EQ(ring.Held(), c.held) << c.capacity;
    // Writing goes on after what was kept.
    ring.Write("!");
    EXPECT_EQ(ring.Held().back(), c.expectedCapacity > std::string(c.held).size() ? '!' : c.held[3]) << c.capacity;
  }
  CRingBufferEx* sized = new CRingBufferEx(1024);
  sized->AddRef();
  EXPECT_EQ(RingBufferCapacity(sized), 1024u);
  EXPECT_TRUE(RingBufferIsEmpty(sized));
  sized->Release();
}


// --- the overwriting write, peeks and resizes of the delay lines -------------

// The held bytes by Peek.
std::string Peeked(CRingBuffer* r) {
  std::string s(RingBufferFillGet(r), '\0');
  uint32_t n = 0;
  EXPECT_TRUE(r->Peek(s.data(), static_cast<uint32_t>(s.size()), &n));
  s.resize(n);
  return s;
}

TEST(RingBufferDelayLine, WritesOverwriteTheOldestBytes) {
  CRingBuffer* r = new CRingBuffer;
  r->AddRef();
  ASSERT_TRUE(r->Resize(8));
  uint32_t over = 99;
  EXPECT_TRUE(r->WriteData("abcde", 5, &over));
  EXPECT_EQ(over, 0u);
  EXPECT_TRUE(r->WriteData("fghij", 5, &over));
  EXPECT_EQ(over, 2u);
  EXPECT_EQ(RingBufferFillGet(r), 8u);
  EXPECT_EQ(r->readIndex, static_cast<uint32_t>(r->writeIndex));  // full
  EXPECT_EQ(Peeked(r), "cdefghij");
  BYTE *p1, *p2;
  uint32_t n1, n2;
  ASSERT_TRUE(r->ReadRegions(8, &p1, &n1, &p2, &n2));
  EXPECT_EQ(n1 + n2, 8u);
  EXPECT_NE(p2, nullptr);  // two pieces
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p1), n1) + std::string(reinterpret_cast<char*>(p2), n2), "cdefghij");
  r->Release();
}

TEST(RingBufferDelayLine, EdgeCases) {
  CRingBuffer* r = new CRingBuffer;
  r->AddRef();
  uint32_t over = 7;
  EXPECT_FALSE(r->Write(nullptr, false, 0, &over));  // no storage
  EXPECT_FALSE(r->Resize(0));
  ASSERT_TRUE(r->Resize(8));
  // Exactly the capacity into an empty ring: full, both indices 0.
  EXPECT_TRUE(r->WriteData("12345678", 8, &over));
  EXPECT_EQ(r->writeIndex, 0);
  EXPECT_EQ(r->readIndex, 0u);
  EXPECT_EQ(RingBufferFillGet(r), 8u);
  // More than the capacity: refused, nothing changed, count not written.
  over = 7;
  EXPECT_FALSE(r->WriteData("123456789", 9, &over));
  EXPECT_EQ(over, 7u);
  EXPECT_EQ(Peeked(r), "12345678");
  EXPECT_FALSE(r->WriteData(nullptr, 1));
  // Fills: 128 with the flag, else 0.
  ASSERT_TRUE(r->Resize(8));  // empties even at the same size
  EXPECT_EQ(RingBufferFillGet(r), 0u);
  EXPECT_TRUE(r->Write(nullptr, true, 2));
  EXPECT_TRUE(r->Write(nullptr, false, 2));
  EXPECT_EQ(Peeked(r), std::string("\x80\x80\0\0", 4));
  // A peek of more than is held copies what is held.
  char out[16] = {};
  uint32_t copied = 0;
  EXPECT_TRUE(r->Peek(out, 16, &copied));
  EXPECT_EQ(copied, 4u);
  EXPECT_FALSE(r->Peek(nullptr, 1));
  uint32_t consumed = 0;
  EXPECT_TRUE(r->Skip(3, &consumed));
  EXPECT_EQ(consumed, 3u);
  EXPECT_TRUE(r->Skip(10, &consumed));
  EXPECT_EQ(consumed, 1u);
  EXPECT_TRUE(RingBufferIsEmpty(r));
  r->Release();
}

TEST(RingBufferDelayLine, ResizeKeep) {
  struct Case {
    uint32_t size;
    bool shrink;
    uint32_t capacity;
    const char* held;
  };
  // The ring holds "cdefghij" wrapped in 8 bytes (read index 2) before each case.
  const Case cases[] = {
      {8, false, 8, "cdefghij"},          // same size: nothing changes
      {4, false, 8, "cdefghij"},          // smaller without shrink: nothing changes
      {16, false, 16, "cdefghij"},        // larger: all kept, from position 0
      {5, true, 5, "cdefg"},              // smaller with shrink: the oldest that fit
  };
  for (const Case& c : cases) {
    CRingBuffer* r = new CRingBuffer;
    r->AddRef();
    ASSERT_TRUE(r->Resize(8));
    r->WriteData("abcde", 5);
    r->WriteData("fghij", 5);
    EXPECT_TRUE(r->ResizeKeep(c.size, c.shrink));
    EXPECT_EQ(r->capacity, c.capacity) << c.size;
    EXPECT_EQ(Peeked(r), c.held) << c.size;
    if (c.size == 16) {
      EXPECT_EQ(r->readIndex, 0u);
    }
    r->Release();
  }
}

}  // namespace

namespace {

// Sample counts of times: rounded down (or up with the flag), whole seconds
// and their rest apart so that no product overflows.
TEST(RingBufferEx, TimeToSampleCount) {
  WAVEFORMATEX f{};
  f.nSamplesPerSec = 48000;
  struct Case {
    int64_t time;
    bool roundUp;
    int64_t samples;
  };
  const Case cases[] = {
      {10000000, false, 48000},                // one second
      {5000000, false, 24000},                 // half a second
      {333667, false, 1601},                   // a 29.97 frame: 1601.6 down
      {333667, true, 1602},                    // ... and up
      {10000000, true, 48000},                 // exact: up changes nothing
      {0, true, 0},
      {INT64_C(36000000000000), false, INT64_C(172800000000)},  // 1000 hours
  };
  for (const Case& c : cases) EXPECT_EQ(TimeToSampleCount(c.time, &f, c.roundUp), c.samples) << c.time;
  EXPECT_EQ(TimeToSampleCount(10000000, nullptr, false), 0);
  WAVEFORMATEX none{};
  EXPECT_EQ(TimeToSampleCount(10000000, &none, true), 0);
}

// An audio ring at 48 kHz, 4 bytes a sample frame, holding `held` samples
// that end at sample `end`.
struct AudioRing {
  CRingBufferEx* r = new CRingBufferEx(4000);
  AudioRing(uint32_t held, int64_t end) {
    r->AddRef();
    r->format.nSamplesPerSec = 48000;
    r->format.nBlockAlign = 4;
    std::vector<BYTE> bytes(held * 4);
    std::iota(bytes.begin(), bytes.end(), BYTE{0});
    if (held) {
      EXPECT_TRUE(RingBufferWrite(r, bytes.data(), bytes.size()));
    }
    r->writePos = end;
    r->readPos = end - held;
  }
  ~AudioRing() { r->Release(); }
};

// The first time (100-ns units) whose sample at 48 kHz is s.
int64_t TimeOf(int64_t s) { return (s * 10000000 + 47999) / 48000; }

TEST(RingBufferEx, SkipToDropsOnlyALeadOfMoreThan16Samples) {
  struct Case {
    const char* what;
    uint32_t held;
    int64_t skipToSample;
    bool result;
    uint32_t fillAfter;      // bytes
    int64_t endAfter;
  };
  // 100 samples buffered, the oldest at sample 900, the end at 1000.
  const Case cases[] = {
      {"16 samples past the oldest: a tolerated lead", 100, 916, false, 400, 1000},
      {"17 samples past the oldest: 17 dropped", 100, 917, true, (100 - 17) * 4, 1000},
      {"before the oldest: nothing", 100, 850, false, 400, 1000},
      {"past everything buffered: emptied, end at the time", 100, 1200, true, 0, 1200},
      {"exactly at the end: all dropped", 100, 1000, true, 0, 1000},
  };
  for (const Case& c : cases) {
    AudioRing ring(c.held, 1000);
    EXPECT_EQ(ring.r->SkipTo(TimeOf(c.skipToSample)), c.result) << c.what;
    EXPECT_EQ(RingBufferFillGet(ring.r), c.fillAfter) << c.what;
    EXPECT_EQ(ring.r->writePos, c.endAfter) << c.what;
  }
  // The 17 dropped were the oldest: the next byte read is sample 917's.
  AudioRing ring(100, 1000);
  ring.r->SkipTo(TimeOf(917));
  BYTE first = 0;
  EXPECT_TRUE(RingBufferRead(ring.r, &first, 1));
  EXPECT_EQ(first, static_cast<BYTE>(17 * 4));
  // An empty ring takes the time's position as both positions.
  AudioRing empty(0, 0);
  EXPECT_TRUE(empty.r->SkipTo(10000000));
  EXPECT_EQ(empty.r->readPos, 48000);
  EXPECT_EQ(empty.r->writePos, 48000);
  // A lead of hours is measured in 64 bits: everything goes, nothing wraps.
  AudioRing far(100, 1000);
  EXPECT_TRUE(far.r->SkipTo(INT64_C(36000000000000)));
  EXPECT_EQ(RingBufferFillGet(far.r), 0u);
  EXPECT_EQ(far.r->writePos, INT64_C(172800000000));
  // Without a block size nothing can be measured: nothing moves.
  AudioRing blockless(10, 1000);
  blockless.r->format.nBlockAlign = 0;
  EXPECT_FALSE(blockless.r->SkipTo(TimeOf(2000)));
  EXPECT_EQ(RingBufferFillGet(blockless.r), 40u);
}

TEST(RingBufferEx, BytesAfterAndCapacity) {
  AudioRing ring(100, 1000);  // start 900
  EXPECT_EQ(ring.r->CapacityGet(), 4000u);
  EXPECT_EQ(ring.r->BytesAfter(nullptr), 400);  // from the start position
  K_TIME t{};
  t.rtStartTime = TimeOf(950);
  EXPECT_EQ(ring.r->BytesAfter(&t.rtStartTime), 200);
  t.rtStartTime = TimeOf(1000);
  EXPECT_EQ(ring.r->BytesAfter(&t.rtStartTime), 0);
  t.rtStartTime = TimeOf(1001);  // after the end
  EXPECT_EQ(ring.r->BytesAfter(&t.rtStartTime), 0);
  // Empty or without storage: nothing after anything.
  AudioRing empty(0, 1000);
  EXPECT_EQ(empty.r->BytesAfter(nullptr), 0);
  CRingBufferEx* bare = new CRingBufferEx;
  bare->AddRef();
  EXPECT_EQ(bare->CapacityGet(), 0u);
  EXPECT_EQ(bare->BytesAfter(nullptr), 0);
  bare->Release();
}

}  // namespace
