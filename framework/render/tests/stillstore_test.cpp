// The image store's loading on llvmpipe: entries bound and loaded by name
// (files and shape masks), the upload and its budget, the reduction of
// large pictures, the loader thread and the reload of a changed file; the
// draw thread against the loader thread; input forwarding of the preview
// window.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "glfixture.h"
#include "picturefiles.h"
#include "proptree/nodepath.h"
#include "render/glstore.h"
#include "testsupport.h"

namespace {

using caldre::render::test::GLTest;
using Bytes = std::vector<uint8_t>;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A PNG of w x h whose pixel (x, y) is (x, y, seed, 255) (R, G, B, A), or
// noise when `noisy` (a file that does not compress).
std::string WritePng(const std::string& path, int w, int h, uint8_t seed, bool noisy = false) {
  Bytes rgba(static_cast<size_t>(w) * h * 4);
  uint32_t state = seed * 2654435761u + 1;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
      if (noisy) {
        for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
      } else {
        p[0] = static_cast<uint8_t>(x), p[1] = static_cast<uint8_t>(y), p[2] = seed;
      }
      p[3] = 255;
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_RGBA;
  EXPECT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr)) << path;
  return path;
}

// The texture's pixels as B, G, R, A, GL row 0 first.
Bytes TextureBgra(GLTexArray* texture) {
  Bytes out(static_cast<size_t>(texture->GetWidth()) * texture->GetHeight() * 4);
  glBindTexture(GL_TEXTURE_2D, texture->GetTexture());
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_BGRA, GL_UNSIGNED_BYTE, out.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindTexture(GL_TEXTURE_2D, 0);
  return out;
}

// A store whose loader rounds can be awaited.
class WatchedStore : public GLImageStore {
 public:
  ~WatchedStore() override { LoaderStop(); }
  // Waits until the loader has loaded `count` images in all.
  bool AwaitLoaded(int32_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return loaded_ >= count; });
  }
  int32_t Rounds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rounds_;
  }
  bool AwaitRounds(int32_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return rounds_ >= count; });
  }

 protected:
  void OnLoaderRound(int32_t loaded) override {
    std::lock_guard<std::mutex> lock(mutex_);
    loaded_ += loaded;
    ++rounds_;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int32_t loaded_ = 0, rounds_ = 0;
};

GLImageStore::CImage* Entry(GLImageStore& store, const std::u16string& name) {
  GLImageStore::CImage* image = store.ImageFind(name.c_str());
  if (image) image->Release();  // the store keeps it
  return image;
}

TEST_F(GLTest, SynchronousLoadUploadsThePicture) {
  const std::string dir = caldre::test::MakeTempDir("store");
  const std::string path = WritePng(dir + "/small.png", 5, 3, 77);
  WatchedStore store;
  GLTexArray* texture = store.GetImageTex(0, Wide(path).c_str(), nullptr, true, nullptr, false);
  ASSERT_NE(texture, nullptr);
  ASSERT_NE(texture->GetTexture(), 0u);
  EXPECT_EQ(texture->GetWidth(), 5);
  EXPECT_EQ(texture->GetHeight(), 3);
  const Bytes got = TextureBgra(texture);
  // GL row 0 is the picture's bottom row (y 2): pixel (x, 2) is B 77, G 2, R x.
  for (int x = 0; x < 5; ++x) {
    EXPECT_EQ(got[4 * x], 77);
    EXPECT_EQ(got[4 * x + 1], 2);
    EXPECT_EQ(got[4 * x + 2], x);
    EXPECT_EQ(got[4 * x + 3], 255);
  }
  // The same name in other letters (here as the alias it is kept under) is
  // the same entry.
  std::string upper = path;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(store.GetImageTex(0, Wide(path).c_str(), nullptr, true, Wide(upper).c_str(), false), texture);
  EXPECT_EQ(store.ImageCount(), 1);
  // Another alias is an entry of its own.
  GLTexArray* second = store.GetImageTex(0, Wide(path).c_str(), nullptr, true, u"logo", false);
  EXPECT_NE(second, texture);
  EXPECT_EQ(store.ImageCount(), 2);
  GLImageStore::CImage* image = Entry(store, Wide(path));
  ASSERT_NE(image, nullptr);
  EXPECT_GT(image->FileTimeGet(), 0);
  EXPECT_EQ(image->WaitingPixelsGet(), nullptr);  // uploaded
  // Off the draw thread an entry gives no texture.
  EXPECT_EQ(store.GetImageTex(0, Wide(path).c_str(), nullptr, false, nullptr, false), nullptr);
  // A registered texture of the name comes first.
  GLTexArray other;
  StoreTextureRegister(store, 0, Wide(path).c_str(), -1, &other);
  EXPECT_EQ(store.GetImageTex(0, Wide(path).c_str(), nullptr, true, nullptr, false), &other);
  store.ReleaseAll();
}

// The shape words upload their masks: white inside, black outside, the
// edge in between (B, G, R and the fourth byte hold the coverage).
TEST_F(GLTest, ShapesUploadTheirMasks) {
  struct Case {
    const char16_t* name;
    int x, y;
    int value;  // 0 black, 255 white, -1 strictly between
  } cases[] = {
      {u"circle", 128, 128, 255}, {u"circle", 0, 0, 0},     {u"circle", 37, 37, -1},  {u"circle", 255, 255, 0},
      {u"rect", 0, 0, 255},       {u"rect", 255, 255, 255}, {u"round_rect", 0, 0, 0}, {u"round_rect", 128, 0, 255},
      {u"ROUND_RECT", 255, 255, 0}, {u"round_rect", 9, 9, -1},
  };
  WatchedStore store;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)) + " " +
                 std::to_string(c.x) + "," + std::to_string(c.y));
    GLTexArray* texture = store.GetImageTex(0, c.name, nullptr, true, nullptr, false);
    ASSERT_NE(texture, nullptr);
    ASSERT_EQ(texture->GetWidth(), 256);
    ASSERT_EQ(texture->GetHeight(), 256);
    const Bytes got = TextureBgra(texture);
    const uint8_t* p = &got[(static_cast<size_t>(c.y) * 256 + c.x) * 4];
    EXPECT_EQ(p[0], p[1]);
    EXPECT_EQ(p[1], p[2]);
    if (c.value >= 0) {
      EXPECT_EQ(p[0], c.value);
    } else {
      EXPECT_GT(p[0], 0);
      EXPECT_LT(p[0], 255);
    }
  }
  store.ReleaseAll();
}

TEST_F(GLTest, BindingRules) {
  const std::string dir = caldre::test::MakeTempDir("bind");
  const std::string big = WritePng(dir + "/noise.png", 300, 300, 5, true);  // above 256 KiB
  ASSERT_GT(video::FileSizeGet(Wide(big).c_str()), 0x40000);
  auto* image = new GLImageStore::CImage;
  image->AddRef();
  XMLParse::XMLNodePtr element = XMLParse::XMLNodePtrCreate(u"image");
  XMLParse::NodeAttributeSet<const OLECHAR*>(element.Get(), u"async_load", u"-1");
  EXPECT_EQ(image->InitImage(Wide(big).c_str(), element.Get(), true, -1), S_FALSE);  // left to the loader
  EXPECT_EQ(image->LayoutGet().width, 0);
  EXPECT_EQ(XMLParse::NodeAttributeStringGet(image->SettingsGet().Get(), u"async_load"), u"-1");
  EXPECT_EQ(image->InitImage(Wide(big).c_str(), nullptr, true, 0), S_FALSE);  // the same name: nothing changes
  EXPECT_EQ(image->LayoutGet().width, 0);
  EXPECT_EQ(image->InitImage(Wide(dir + "/missing.png").c_str(), nullptr, true, 0),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(image->InitImage(u"", nullptr, true, 0), E_INVALIDARG);
  // A shape word needs no file; it loads at once unless the mode is 1.
  EXPECT_EQ(image->InitImage(u"Round_Rect", nullptr, true, -1), S_OK);
  PixelLayout layout = image->LayoutGet();
  EXPECT_EQ(layout.fcc, static_cast<INT32>(eKXCC_RGB32));
  EXPECT_EQ(layout.width, 256);
  EXPECT_EQ(layout.height, 256);
  EXPECT_EQ(image->FileTimeGet(), -1);
  EXPECT_EQ(image->LoadImage(u"triangle", nullptr), E_INVALIDARG);
  EXPECT_EQ(image->LoadImage(u"clip.SWF", nullptr), E_NOTIMPL);
  EXPECT_EQ(image->InitFlash(u"", nullptr), E_INVALIDARG);
  // Off the draw thread everything loads at once, also a large file.
  EXPECT_EQ(image->InitImage(Wide(big).c_str(), nullptr, false, 1), S_OK);
  EXPECT_EQ(image->LayoutGet().width, 300);
  // A file that cannot be decoded leaves the entry without a name.
  caldre::test::FileWrite(dir + "/text.png", {'n', 'o'});
  EXPECT_EQ(image->InitImage(Wide(dir + "/text.png").c_str(), nullptr, true, 0), E_INVALIDARG);
  EXPECT_EQ(image->Name(), u"");
  EXPECT_FALSE(image->Update(1.0));  // not retried
  image->Release();
}

TEST_F(GLTest, LargePicturesAreReducedToFit) {
  const std::string dir = caldre::test::MakeTempDir("fit");
  struct Case {
    int w, h;
    int32_t storedW, storedH;
  } cases[] = {{5000, 3000, 1800, 1080}, {2048, 1600, 2048, 1600}, {2049, 10, 1920, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::string path = WritePng(dir + "/" + std::to_string(c.w) + ".png", c.w, c.h, 9);
    auto* image = new GLImageStore::CImage;
    image->AddRef();
    ASSERT_EQ(image->InitImage(Wide(path).c_str(), nullptr, false, 0), S_OK);
    const PixelLayout layout = image->LayoutGet();
    EXPECT_EQ(layout.width, c.storedW);
    EXPECT_EQ(layout.height, c.storedH);
    EXPECT_EQ(layout.rowPixels, c.storedW);
    std::atomic<int32_t> budget{0};
    GLImage* texture = image->GetTexture(&budget, nullptr, GL_LINEAR);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->GetWidth(), c.storedW);
    if (c.w == 5000) {
      // Flat blue 9 stays blue 9 through the reduction.
      const Bytes got = TextureBgra(texture);
      EXPECT_EQ(got[static_cast<size_t>(900 * c.storedW + 900) * 4], 9);
    }
    image->Release();
  }
}

TEST_F(GLTest, UploadBudget) {
  const std::string dir = caldre::test::MakeTempDir("budget");
  auto* image = new GLImageStore::CImage;
  image->AddRef();
  ASSERT_EQ(image->InitImage(Wide(WritePng(dir + "/a.png", 4, 4, 1)).c_str(), nullptr, false, 0), S_OK);
  std::atomic<int32_t> budget{1};  // no uploads
  EXPECT_EQ(image->GetTexture(nullptr, nullptr, GL_LINEAR), nullptr);
  for (int i = 0; i < 3; ++i) {
    GLImage* texture = image->GetTexture(&budget, nullptr, GL_LINEAR);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->GetTexture(), 0u);
    EXPECT_NE(image->WaitingPixelsGet(), nullptr);
  }
  budget = 3;  // one upload, counted down
  EXPECT_NE(image->GetTexture(&budget, nullptr, GL_LINEAR)->GetTexture(), 0u);
  EXPECT_EQ(budget.load(), 2);
  EXPECT_EQ(image->WaitingPixelsGet(), nullptr);
  image->Release();

  // Through the store: at budget 1 the loader is woken at every call.
  WatchedStore store;
  store.UploadAllowanceSet(1);
  const std::string path = WritePng(dir + "/b.png", 4, 4, 2);
  for (int i = 1; i <= 3; ++i) {
    GLTexArray* texture = store.GetImageTex(0, Wide(path).c_str(), nullptr, true, nullptr, false);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->GetTexture(), 0u);
    ASSERT_TRUE(store.AwaitRounds(i));
  }
  store.UploadAllowanceSet(0);
  EXPECT_NE(store.GetImageTex(0, Wide(path).c_str(), nullptr, true, nullptr, false)->GetTexture(), 0u);
  store.ReleaseAll();
}

TEST_F(GLTest, LoaderThreadLoadsAndReloads) {
  const std::string dir = caldre::test::MakeTempDir("loader");
  const std::string path = WritePng(dir + "/a.png", 6, 2, 40);
  WatchedStore store;
  XMLParse::XMLNodePtr element = XMLParse::XMLNodePtrCreate(u"image");
  XMLParse::NodeAttributeSet<const OLECHAR*>(element.Get(), u"async_load", u"1");
  GLTexArray* texture = store.GetImageTex(0, Wide(path).c_str(), element.Get(), true, nullptr, false);
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(texture->GetTexture(), 0u);  // left to the loader, which is woken
  ASSERT_TRUE(store.AwaitLoaded(1));
  store.SceneTimeSet(2.5);
  texture = store.GetImageTex(0, Wide(path).c_str(), element.Get(), true, nullptr, false);
  ASSERT_NE(texture->GetTexture(), 0u);
  EXPECT_EQ(TextureBgra(texture)[0], 40);
  GLImageStore::CImage* image = Entry(store, Wide(path));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->StartTimeGet(), 0.0);  // the store time of its first update

  // The file changes on disk (another last-write time): the next round
  // reloads it and the draw thread uploads the new picture.
  WritePng(path, 6, 2, 41);
  struct timespec times[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  store.LoaderSignal();
  ASSERT_TRUE(store.AwaitLoaded(2));
  texture = store.GetImageTex(0, Wide(path).c_str(), element.Get(), true, nullptr, false);
  EXPECT_EQ(TextureBgra(texture)[0], 41);
  // Unchanged, nothing is loaded again.
  const int32_t rounds = store.Rounds();
  store.LoaderSignal();
  ASSERT_TRUE(store.AwaitRounds(rounds + 1));
  EXPECT_FALSE(image->Update(3.0));
  store.ReleaseAll();
}

TEST_F(GLTest, AnimatedFilesAreNotReloaded) {
  // A GIF of two frames (2 x 1, index 0 each), written byte by byte: the
  // screen and its two colours, then twice an image descriptor and the LZW
  // codes clear, 0, 0, end (3 bits each) in one sub-block.
  const std::string path = caldre::test::MakeTempDir("anim") + "/a.gif";
  Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0x80, 0, 0, 255, 0, 0, 0, 0, 255};
  for (int frame = 0; frame < 2; ++frame) gif.insert(gif.end(), {0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0, 2, 2, 0x04, 0x0A, 0});
  gif.push_back(0x3B);
  caldre::test::FileWrite(path, gif);
  auto* image = new GLImageStore::CImage;
  image->AddRef();
  ASSERT_EQ(image->InitImage(Wide(path).c_str(), nullptr, false, 0), S_OK);
  EXPECT_EQ(image->FrameCount(), 2);
  EXPECT_EQ(image->FileTimeGet(), -1);
  struct timespec times[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_FALSE(image->Update(1.0));
  image->Release();
}

// The draw thread asks for many images while the loader thread loads them
// (thread sanitizer).
TEST_F(GLTest, DrawThreadAgainstLoader) {
  const std::string dir = caldre::test::MakeTempDir("race");
  std::vector<std::u16string> names;
  for (int i = 0; i < 12; ++i) names.push_back(Wide(WritePng(dir + "/" + std::to_string(i) + ".png", 16, 16, i)));
  WatchedStore store;
  store.UploadAllowanceSet(3);
  XMLParse::XMLNodePtr element = XMLParse::XMLNodePtrCreate(u"image");
  XMLParse::NodeAttributeSet<const OLECHAR*>(element.Get(), u"async_load", u"1");
  std::atomic<bool> stop{false};
  std::thread signals([&] {
    while (!stop.load()) store.LoaderSignal();
  });
  int uploaded = 0;
  for (int round = 0; round < 400 && uploaded < 12; ++round) {
    uploaded = 0;
    store.UploadAllowanceSet(3);
    for (const auto& name : names) {
      GLTexArray* texture = store.GetImageTex(0, name.c_str(), element.Get(), true, nullptr, false);
      if (texture && texture->GetTexture() != 0) ++uploaded;
    }
    if (round % 50 == 49) store.Trim();
    if (uploaded < 12) store.AwaitRounds(store.Rounds() + 1);
  }
  stop = true;
  signals.join();
  EXPECT_EQ(uploaded, 12);
  store.ReleaseAll();
}

TEST_F(GLTest, PreviewInputGoesToTheForwardTarget) {
  EXPECT_EQ(context.MessageForward(0x0200, 1, 2), 0);  // no target: handled, dropped
  static std::atomic<int> seen{0};
  static std::atomic<LPARAM> seenParam{0};
  WNDCLASSW wc{};
  wc.lpfnWndProc = [](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    if (message == 0x0201) {
      seenParam = lParam;
      ++seen;
      return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
  };
  wc.lpszClassName = u"CaldreForwardTarget";
  RegisterClassW(&wc);
  HWND target = CreateWindowExW(0, u"CaldreForwardTarget", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(target, nullptr);
  context.ForwardTargetSet(target);
  ASSERT_TRUE(PostMessageW(context.WindowGet(), 0x0201, 1, 0x00050007));  // a click reaches the preview window
  for (int i = 0; i < 1000 && seen.load() == 0; ++i) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  EXPECT_EQ(seen.load(), 1);
  EXPECT_EQ(seenParam.load(), 0x00050007);
  context.ForwardTargetSet(nullptr);
  DestroyWindow(target);
}

}  // namespace
