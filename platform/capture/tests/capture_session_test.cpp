// The window capture against a private Xvfb: pictures of a window laid out
// by the tests' client, what follows its resize, unmap and destruction, the
// cursor, clicks and keys, a hung and a killed server.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // the cases name only the fields they need

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "capture/session.h"
#include "capture/windowlist.h"
#include "pulseserver.h"
#include "x11client.h"
#include "xvfbserver.h"

namespace caldre::capture {
namespace {

using test::kQuadrant;
using test::TestClient;

constexpr int kWait = 5000;

uint32_t Opaque(uint32_t rgb) {
  return 0xFF000000u | rgb;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Started()) << server_.Error();
    client_ = std::make_unique<TestClient>(server_.Display());
    ASSERT_TRUE(client_->Ok());
    w1_ = client_->Create({.x = 10, .y = 20, .width = 400, .height = 300, .title = "W1", .quadrants = true});
    // Covers the lower right quadrant of W1 in part.
    cover_ = client_->Create({.x = 300, .y = 250, .width = 300, .height = 300, .title = "cover"});
    ASSERT_EQ(WindowCapture::Create(server_.Display().c_str(), kWait, &capture_), S_OK);
  }
  void TearDown() override {
    capture_.reset();
    client_.reset();
  }

  // Takes the newest picture, waiting for one newer than the last taken.
  bool Take() { return capture_->WaitPicture(seen_, kWait) && capture_->TakePicture(&picture_, &seen_); }

  caldre::test::XvfbServer server_{1920, 1080};
  std::unique_ptr<TestClient> client_;
  std::unique_ptr<WindowCapture> capture_;
  xcb_window_t w1_ = 0, cover_ = 0;
  Image picture_;
  uint64_t seen_ = 0;
};

TEST_F(SessionTest, QuadrantsOfACoveredWindow) {
  ASSERT_EQ(capture_->Start(w1_), S_OK);
  EXPECT_EQ(capture_->CurrentWindow(), w1_);
  ASSERT_TRUE(Take());
  ASSERT_EQ(picture_.width, 400);
  ASSERT_EQ(picture_.height, 300);
  struct {
    int x, y;
    uint32_t rgb;
  } cases[] = {{0, 0, kQuadrant[0]},     {199, 149, kQuadrant[0]}, {200, 0, kQuadrant[1]},
               {399, 149, kQuadrant[1]}, {0, 150, kQuadrant[2]},   {199, 299, kQuadrant[2]},
               {200, 150, kQuadrant[3]}, {399, 299, kQuadrant[3]}};  // the last two under the cover
  for (auto& c : cases) EXPECT_EQ(picture_.At(c.x, c.y), Opaque(c.rgb)) << c.x << "," << c.y;
  // The view taken straight from the picture: the window framed wider.
  Image area;
  area.Reset(600, 300);
  area.Fill(0x01020304);
  RECT source{};
  uint64_t seen = 0;
  ASSERT_TRUE(capture_->TakeView(RECT{-100, 0, 500, 300}, true, &area, &source, &seen));
  EXPECT_EQ(seen, seen_);
  EXPECT_EQ(source.right, 400);
  EXPECT_EQ(source.bottom, 300);
  EXPECT_EQ(area.At(99, 0), 0x01020304u);
  EXPECT_EQ(area.At(100, 0), Opaque(kQuadrant[0]));
  EXPECT_EQ(area.At(499, 299), Opaque(kQuadrant[3]));
  EXPECT_FALSE(capture_->TakeView(RECT{0, 0, 400, 300}, true, &area, &source, &seen));  // nothing newer
  ASSERT_TRUE(capture_->TakeView(RECT{200, 150, 400, 300}, false, &area, &source, &seen));  // the view moved
  EXPECT_EQ(area.width, 200);
  EXPECT_EQ(area.At(0, 0), Opaque(kQuadrant[3]));
  RECT r = capture_->WindowRectangle();
  EXPECT_EQ(r.left, 10);
  EXPECT_EQ(r.top, 20);
  EXPECT_EQ(r.right, 410);
  EXPECT_EQ(r.bottom, 320);
}

TEST_F(SessionTest, ReadsBackOnlyAfterDamage) {
  ASSERT_EQ(capture_->Start(w1_), S_OK);
  ASSERT_TRUE(Take());
  ASSERT_EQ(capture_->Sync(), S_OK);
  const uint64_t before = capture_->ReadBacks();
  // Other windows changing, the pointer moving: nothing to read.
  client_->Paint(cover_, 0x123456);
  client_->MoveTo(50, 60);
  ASSERT_EQ(capture_->Sync(), S_OK);
  EXPECT_EQ(capture_->ReadBacks(), before);
  EXPECT_FALSE(capture_->TakePicture(&picture_, &seen_));
  // The window itself changing: one read-back with the new pixels.
  client_->Paint(w1_, 0x00FF00);
  ASSERT_EQ(capture_->Sync(), S_OK);
  EXPECT_GT(capture_->ReadBacks(), before);
  ASSERT_TRUE(capture_->TakePicture(&picture_, &seen_));
  EXPECT_EQ(picture_.At(5, 5), Opaque(0x00FF00));
}

TEST_F(SessionTest, SmallChangesAreReadSmall) {
  ASSERT_EQ(capture_->Start(w1_), S_OK);
  ASSERT_TRUE(Take());
  ASSERT_EQ(capture_->Sync(), S_OK);
  // Changes in turn at three places: each picture must hold all of them
  // (each of the two buffers catches up with what it missed).
  struct {
    int x, y, w, h;
    uint32_t rgb;
  } changes[] = {{10, 10, 20, 10, 0x112233}, {300, 200, 30, 30, 0x445566}, {0, 290, 400, 10, 0x778899},
                 {150, 100, 5, 5, 0xAABBCC}};
  uint64_t pixels = capture_->ReadBackPixels();
  for (size_t i = 0; i < std::size(changes); ++i) {
    const auto& ch = changes[i];
    client_->Fill(w1_, ch.x, ch.y, ch.w, ch.h, ch.rgb);
    ASSERT_EQ(capture_->Sync(), S_OK);
    ASSERT_TRUE(capture_->TakePicture(&picture_, &seen_)) << i;
    for (size_t j = 0; j <= i; ++j) {
      const auto& c = changes[j];
      EXPECT_EQ(picture_.At(c.x, c.y), Opaque(c.rgb)) << i << " " << j;
      EXPECT_EQ(picture_.At(c.x + c.w - 1, c.y + c.h - 1), Opaque(c.rgb)) << i << " " << j;
    }
    EXPECT_EQ(picture_.At(399, 0), Opaque(kQuadrant[1]));
  }
  // Less than four whole pictures were read (the second buffer's first
  // read is whole, then each reads the bounding box of what it missed).
  EXPECT_LT(capture_->ReadBackPixels() - pixels, 4u * 400u * 300u);
  // A blinking 5 x 5 spot: 25 pixels per picture, once both buffers have
  // caught up with the changes above (the first blink).
  for (int i = 0; i < 5; ++i) {
    if (i == 1) pixels = capture_->ReadBackPixels();
    client_->Fill(w1_, 50, 60, 5, 5, i % 2 ? 0x000000 : 0xFFFFFF);
    ASSERT_EQ(capture_->Sync(), S_OK);
    ASSERT_TRUE(capture_->TakePicture(&picture_, &seen_));
    EXPECT_EQ(picture_.At(54, 64), Opaque(i % 2 ? 0x000000 : 0xFFFFFF));
  }
  EXPECT_EQ(capture_->ReadBackPixels() - pixels, 4u * 25u);
}

TEST_F(SessionTest, WaitersLeaveWhenTheSessionEnds) {
  ASSERT_EQ(capture_->Start(w1_), S_OK);
  ASSERT_TRUE(Take());
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    capture_->WaitPicture(seen_, 60000);
    woke = true;
  });
  EXPECT_EQ(capture_->Stop(), S_OK);
  waiter.join();  // would hang a minute without the wake
  EXPECT_TRUE(woke);
}

TEST_F(SessionTest, ResizeUnmapDestroy) {
  ASSERT_EQ(capture_->Start(w1_), S_OK);
  ASSERT_TRUE(Take());
  client_->MoveResize(w1_, 10, 20, 640, 360);
  client_->Paint(w1_, 0x0000FF);
  ASSERT_EQ(capture_->Sync(), S_OK);
  ASSERT_TRUE(capture_->TakePicture(&picture_, &seen_));
  EXPECT_EQ(picture_.width, 640);
  EXPECT_EQ(picture_.height, 360);
  EXPECT_EQ(picture_.At(639, 359), Opaque(0x0000FF));

  // Unmapped: no pictures; mapped again: pictures again.
  client_->Unmap(w1_);
  client_->Paint(w1_, 0xFF00FF);
  ASSERT_EQ(capture_->Sync(), S_OK);
  EXPECT_FALSE(capture_->TakePicture(&picture_, &seen_));
  client_->Map(w1_);
  ASSERT_EQ(capture_->Sync(), S_OK);
  ASSERT_TRUE(Take());
  EXPECT_EQ(picture_.At(0, 0), Opaque(0xFF00FF));

  client_->Destroy(w1_);
  ASSERT_EQ(capture_->Sync(), S_OK);
  EXPECT_TRUE(capture_->CaptureEnded());
  EXPECT_EQ(capture_->CurrentWindow(), 0u);
  EXPECT_FALSE(capture_->TakePicture(&picture_, &seen_));
  capture_->ClearCaptureEnded();
  EXPECT_FALSE(capture_->CaptureEnded());
}

TEST_F(SessionTest, WindowsThatCannotBeCaptured) {
  for (uint32_t xid : {0u, 0x12345u}) {
    EXPECT_EQ(capture_->Start(xid), kErrNoWindow) << xid;
    EXPECT_TRUE(capture_->CaptureEnded());
    EXPECT_EQ(capture_->CurrentWindow(), 0u);
  }
  EXPECT_EQ(capture_->StartFailures(), 2u);
  // A good window after them works.
  ASSERT_EQ(capture_->Start(w1_), S_OK);
  EXPECT_FALSE(capture_->CaptureEnded());
  ASSERT_TRUE(Take());
}

TEST_F(SessionTest, AWindowMappedLater) {
  // Not mapped yet: the session opens, pictures come once it is mapped.
  xcb_window_t later = client_->Create({.x = 700, .width = 320, .height = 240, .title = "later", .map = false,
                                        .colour = 0x336699});
  ASSERT_EQ(capture_->Start(later), S_OK);
  EXPECT_EQ(capture_->CurrentWindow(), later);
  ASSERT_EQ(capture_->Sync(), S_OK);
  int w, h;
  EXPECT_FALSE(capture_->PictureSize(&w, &h));
  client_->Map(later);
  ASSERT_TRUE(Take());
  EXPECT_EQ(picture_.width, 320);
  EXPECT_EQ(picture_.At(319, 239), Opaque(0x336699));
}

TEST_F(SessionTest, TheRootIsReadDirectly) {
  ASSERT_EQ(capture_->Start(client_->root()), S_OK);
  ASSERT_TRUE(Take());
  ASSERT_EQ(picture_.width, 1920);
  ASSERT_EQ(picture_.height, 1080);
  EXPECT_EQ(picture_.At(10 + 5, 20 + 5), Opaque(kQuadrant[0]));
  EXPECT_EQ(picture_.At(300 + 150, 250 + 150), Opaque(0x808080));  // the cover
  // Drawing anywhere damages the root.
  client_->Paint(cover_, 0x00FFFF);
  ASSERT_EQ(capture_->Sync(), S_OK);
  ASSERT_TRUE(capture_->TakePicture(&picture_, &seen_));
  EXPECT_EQ(picture_.At(450, 400), Opaque(0x00FFFF));
}

TEST_F(SessionTest, SwitchingWindowsAndStop) {
  ASSERT_EQ(capture_->Start(w1_), S_OK);
  ASSERT_TRUE(Take());
  ASSERT_EQ(capture_->Start(cover_), S_OK);
  ASSERT_TRUE(Take());
  EXPECT_EQ(picture_.width, 300);
  EXPECT_EQ(picture_.At(1, 1), Opaque(0x808080));
  EXPECT_EQ(capture_->Stop(), S_OK);
  EXPECT_EQ(capture_->CurrentWindow(), 0u);
  int w, h;
  EXPECT_FALSE(capture_->PictureSize(&w, &h));
}

TEST_F(SessionTest, CursorAndClicks) {
  client_->SetTestCursor(w1_);
  client_->MoveTo(100, 100);
  ASSERT_EQ(capture_->Sync(), S_OK);
  CursorImage cursor;
  ASSERT_TRUE(capture_->CursorImageGet(0, &cursor));
  EXPECT_EQ(cursor.image.width, 16);
  EXPECT_EQ(cursor.image.height, 16);
  EXPECT_EQ(cursor.hotX, 2);
  EXPECT_EQ(cursor.hotY, 3);
  EXPECT_EQ(cursor.image.At(0, 0), 0xFF00FFFFu);
  EXPECT_EQ(cursor.image.At(15, 15), 0x80800000u);
  EXPECT_FALSE(capture_->CursorImageGet(cursor.serial, &cursor));  // unchanged

  PointerState p = capture_->PointerTake();
  EXPECT_EQ(p.x, 100);
  EXPECT_EQ(p.y, 100);
  EXPECT_FALSE(p.leftPressed);

  // Quick clicks between two takes are not lost.
  client_->Button(1, true);
  client_->Button(1, false);
  client_->Button(3, true);
  client_->MoveTo(120, 130);
  ASSERT_EQ(capture_->Sync(), S_OK);
  p = capture_->PointerTake();
  EXPECT_TRUE(p.leftPressed);
  EXPECT_FALSE(p.leftDown);
  EXPECT_TRUE(p.rightPressed);
  EXPECT_TRUE(p.rightDown);
  EXPECT_EQ(p.x, 120);
  EXPECT_EQ(p.y, 130);
  client_->Button(3, false);
  ASSERT_EQ(capture_->Sync(), S_OK);
  p = capture_->PointerTake();
  EXPECT_FALSE(p.leftPressed);
  EXPECT_FALSE(p.rightPressed);
  EXPECT_FALSE(p.rightDown);

  // Leaving W1 shows the root's cursor: a new serial.
  client_->MoveTo(1000, 800);
  ASSERT_EQ(capture_->Sync(), S_OK);
  EXPECT_NE(capture_->CursorSerial(), cursor.serial);
}

TEST_F(SessionTest, KeysOnlyWhileTheWindowHasTheFocus) {
  ASSERT_EQ(capture_->Start(w1_), S_OK);
  client_->Focus(w1_);
  client_->Key("Control_L", true);
  client_->Key("c", true);
  std::u16string text;
  ASSERT_EQ(capture_->KeysText(&text), S_OK);
  EXPECT_EQ(text, u"Ctrl + C ");
  // Typed into another window: not read.
  client_->Focus(cover_);
  ASSERT_EQ(capture_->KeysText(&text), S_OK);
  EXPECT_EQ(text, u"");
  client_->Key("c", false);
  client_->Key("Control_L", false);
  client_->Focus(w1_);
  ASSERT_EQ(capture_->KeysText(&text), S_OK);
  EXPECT_EQ(text, u"");
  // A new keyboard mapping is followed.
  client_->Remap("q", "F7");
  ASSERT_EQ(capture_->Sync(), S_OK);
  client_->Key("F7", true);
  ASSERT_EQ(capture_->KeysText(&text), S_OK);
  EXPECT_EQ(text, u"F7 ");
  client_->Key("F7", false);
}

TEST(Servers, WithoutSharedMemory) {
  // Plain GetImage read-backs: the same pictures, small changes too.
  caldre::test::XvfbServer server(640, 480, 24, {"-extension", "MIT-SHM"});
  ASSERT_TRUE(server.Started()) << server.Error();
  TestClient client(server.Display());
  xcb_window_t w = client.Create({.width = 400, .height = 300, .title = "plain", .quadrants = true});
  std::unique_ptr<WindowCapture> capture;
  ASSERT_EQ(WindowCapture::Create(server.Display().c_str(), kWait, &capture), S_OK);
  ASSERT_EQ(capture->Start(w), S_OK);
  Image picture;
  uint64_t seen = 0;
  ASSERT_TRUE(capture->WaitPicture(seen, kWait));
  ASSERT_TRUE(capture->TakePicture(&picture, &seen));
  EXPECT_EQ(picture.At(399, 299), Opaque(kQuadrant[3]));
  for (uint32_t rgb : {0x102030u, 0x405060u}) {
    client.Fill(w, 20, 30, 10, 10, rgb);
    ASSERT_EQ(capture->Sync(), S_OK);
    ASSERT_TRUE(capture->TakePicture(&picture, &seen));
    EXPECT_EQ(picture.At(29, 39), Opaque(rgb));
    EXPECT_EQ(picture.At(0, 0), Opaque(kQuadrant[0]));
  }
}

TEST(Servers, WithoutCompositeNothingIsSupported) {
  caldre::test::XvfbServer server(640, 480, 24, {"-extension", "Composite"});
  ASSERT_TRUE(server.Started()) << server.Error();
  std::unique_ptr<WindowCapture> capture;
  EXPECT_EQ(WindowCapture::Create(server.Display().c_str(), kWait, &capture), kErrNoExtension);
  EXPECT_EQ(kErrNoExtension, E_NOINTERFACE);
}

TEST(KeyNames, Rules) {
  struct Case {
    std::vector<std::string> names;
    std::u16string text;
  } cases[] = {
      {{}, u""},
      {{"c", "Control_L"}, u"Ctrl + C "},
      {{"Shift_R", "Alt_L", "Control_R", "Shift_L"}, u"Shift + Ctrl + Alt "},
      {{"a", "F5", "Return"}, u"A + F5 + Return "},
      {{"1"}, u"1 "},
  };
  for (auto& c : cases) EXPECT_EQ(KeysTextFromNames(c.names), c.text);
}

TEST(ServerTrouble, SilentServerFailsCreation) {
  caldre::test::SilentSocket silent;
  ASSERT_TRUE(silent.Listening());
  std::unique_ptr<WindowCapture> capture;
  EXPECT_EQ(WindowCapture::Create(silent.Address().substr(5).c_str(), 300, &capture), kErrTimeout);
  EXPECT_EQ(capture, nullptr);
}

TEST(ServerTrouble, KilledServerEndsTheCapture) {
  caldre::test::XvfbServer server(640, 480);
  ASSERT_TRUE(server.Started()) << server.Error();
  TestClient client(server.Display());
  xcb_window_t w = client.Create({.width = 300, .height = 300, .title = "doomed"});
  std::unique_ptr<WindowCapture> capture;
  ASSERT_EQ(WindowCapture::Create(server.Display().c_str(), kWait, &capture), S_OK);
  ASSERT_EQ(capture->Start(w), S_OK);
  server.Kill();
  EXPECT_EQ(capture->Sync(), kErrNoDisplay);
  EXPECT_TRUE(capture->ServerGone());
  EXPECT_TRUE(capture->CaptureEnded());
  EXPECT_NE(capture->Start(w), S_OK);
  std::u16string text;
  EXPECT_NE(capture->KeysText(&text), S_OK);
  capture.reset();  // returns
}

TEST(ServerTrouble, HungServerTimesOut) {
  caldre::test::XvfbServer server(640, 480);
  ASSERT_TRUE(server.Started()) << server.Error();
  TestClient client(server.Display());
  xcb_window_t w = client.Create({.width = 300, .height = 300, .title = "frozen"});
  std::unique_ptr<WindowCapture> capture;
  ASSERT_EQ(WindowCapture::Create(server.Display().c_str(), kWait, &capture), S_OK);
  server.Stop();
  EXPECT_EQ(capture->Start(w), kErrTimeout);
  server.Continue();
  EXPECT_EQ(capture->Sync(), S_OK);
  EXPECT_EQ(capture->Start(w), S_OK);
}

}  // namespace
}  // namespace caldre::capture
