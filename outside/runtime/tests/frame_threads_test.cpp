// Frames shared between producer and consumer threads: pooled buffers come
// and go on every thread, clones share pictures, side data and audio are
// changed while other threads read the frame.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "frame.h"
#include "mempool.h"

using namespace kxrt;

namespace {

// A small bounded queue of frames between threads.
class FrameQueue {
 public:
  void Put(FrameRef f) {
    std::unique_lock<std::mutex> lock(m_);
    room_.wait(lock, [&] { return q_.size() < 8; });
    q_.push_back(std::move(f));
    ready_.notify_one();
  }
  FrameRef Take() {
    std::unique_lock<std::mutex> lock(m_);
    ready_.wait(lock, [&] { return !q_.empty(); });
    FrameRef f = std::move(q_.front());
    q_.pop_front();
    room_.notify_one();
    return f;
  }

 private:
  std::mutex m_;
  std::condition_variable ready_, room_;
  std::deque<FrameRef> q_;
};

}  // namespace

TEST(FrameThreads, ProducersAndConsumersShareFrames) {
  constexpr int kProducers = 4, kPerProducer = 200;
  FrameQueue queue;
  std::atomic<int> checked{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        K_AV_PROPS props{};
        props.vidProps.fccType = eKXCC_UYVY;
        props.vidProps.nWidth = 64 + 2 * (i % 5);
        props.vidProps.nHeight = 32;
        props.audProps = {2, 48000, 16, 0};
        FrameRef f;
        if (FAILED(Frame::CreateFromMem(&props, nullptr, 480, nullptr, true, &f))) {
          ++bad;
          continue;
        }
        BYTE* v = nullptr;
        INT cb = 0;
        f->VideoGetBytes(&cb, &v);
        std::memset(v, p * 16 + i % 16, cb);
        f->DataSet(u"seq", 0, p * 100000 + i);
        queue.Put(f);  // the producer keeps its own reference a little longer
        f->StrSet(u"note", u"sent", 4);
      }
    });
  }
  for (int c = 0; c < 3; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        FrameRef f = queue.Take();
        if (!f) return;  // the end
        int32_t cb = 0;
        int64_t seq = -1;
        if (!f->DataGet(u"seq", &cb, &seq)) ++bad;
        const int p = static_cast<int>(seq / 100000), i = static_cast<int>(seq % 100000);
        FrameRef ref, full;
        f->Clone(eKFC_Reference, eKXCC_Default, &ref);
        f->Clone(eKFC_Full, eKXCC_Default, &full);
        f->AudioGain(nullptr, 0, -6.0, 0.0);
        std::vector<FrameRef> clones{ref, full};
        for (FrameRef& g : clones) {
          BYTE* v = nullptr;
          INT n = 0;
          g->VideoGetBytes(&n, &v);
          if (!v || v[n - 1] != static_cast<uint8_t>(p * 16 + i % 16)) ++bad;
        }
        ++checked;
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) threads[p].join();
  for (int c = 0; c < 3; ++c) queue.Put(FrameRef());
  for (size_t t = kProducers; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(0, bad.load());
  EXPECT_EQ(kProducers * kPerProducer, checked.load());
}

TEST(FrameThreads, ConcurrentChangesOfOneFrame) {
  K_AV_PROPS props{};
  props.vidProps.fccType = eKXCC_ARGB32;
  props.vidProps.nWidth = 128;
  props.vidProps.nHeight = -64;
  props.audProps = {4, 48000, 16, 0};
  FrameRef f;
  ASSERT_EQ(S_OK, Frame::CreateFromMem(&props, nullptr, 1920, nullptr, false, &f));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) {
      f->DataSet(u"n", 0, i);
      f->StrSet(u"s", u"abc", 3);
      f->DataSet(u"blob", 16, reinterpret_cast<int64_t>("0123456789abcdef"));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) f->AudioGain(u"1, 2", 4, -1.0, 1.0);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) f->Overlay(nullptr, nullptr, i % 100, 3, 20, 20, 0.5, 0xFF00FF00u);
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      KX_FRAME_INFO info{};
      f->AllGet(&info);
      std::vector<uint8_t> block;
      f->Save(eKFC_Data, &block);
      FrameRef c;
      f->Clone(eKFC_Full, eKXCC_Default, &c);
    }
  });
  for (size_t i = 0; i < 3; ++i) threads[i].join();
  stop = true;
  threads[3].join();
  int32_t cb = 0;
  int64_t v = 0;
  ASSERT_TRUE(f->DataGet(u"n", &cb, &v));
  EXPECT_EQ(499, v);
}

TEST(FrameThreads, OverlaySourceChangesWhileItIsBlended) {
  // One thread blends a page into video while another keeps giving the page
  // new sizes (each a new buffer): the blend reads memory it holds.
  auto make = [](eKXCC fcc, int w, int h) {
    K_AV_PROPS p{};
    p.vidProps.fccType = fcc;
    p.vidProps.nWidth = w;
    p.vidProps.nHeight = h;
    FrameRef f;
    Frame::CreateFromMem(&p, nullptr, 0, nullptr, false, &f);
    return f;
  };
  FrameRef video = make(eKXCC_UYVY, 256, 64);
  FrameRef page = make(eKXCC_ARGB32, 64, -32);
  std::atomic<bool> stop{false};
  std::thread resizer([&] {
    for (int i = 0; i < 300; ++i) {
      K_AV_PROPS p{};
      page->AVPropsGet(&p, nullptr);
      p.vidProps.nWidth = 32 + 2 * (i % 16);
      p.vidProps.nRowBytes = 0;
      page->AVPropsSet(&p, {});
    }
    stop = true;
  });
  int blends = 0;
  while (!stop.load() || blends < 50) {
    PictureView v;
    BlockRef hold;
    if (SUCCEEDED(page->PictureHold(&v, &hold))) {
      EXPECT_TRUE(SUCCEEDED(video->Overlay(&v, nullptr, 10, 10, 0, 0, 0.5, 0)));
      ++blends;
    }
  }
  resizer.join();
  EXPECT_GT(blends, 0);
}
