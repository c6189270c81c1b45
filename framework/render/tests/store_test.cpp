// The image store's GL parts: the texture registry, the release of every
// texture, and trimming by its rule.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "glfixture.h"
#include "render/glstore.h"
#include "render/glupload.h"

namespace {

using caldre::render::test::GLTest;

constexpr LONGLONG kNow = 1000LL * 10000000;  // an arbitrary system time
constexpr LONGLONG kSecond = 10000000;

// A store whose trimming can be interrupted between its two phases.
class TestStore : public GLImageStore {
 public:
  std::function<void()> betweenPhases;

 protected:
  void OnTrimChosen() override {
    if (betweenPhases) betweenPhases();
  }
};

// An entry with a 2 x 2 texture, last used `age` before kNow.
GLImageStore::CImage* AddImage(GLImageStore& store, const std::u16string& name, LONGLONG age) {
  auto* image = new GLImageStore::CImage;
  image->AddRef();
  image->NameSet(name.c_str());
  const PixelLayout layout{static_cast<INT32>(eKXCC_RGB32), 2, 2, 0};
  const uint8_t pixels[16] = {};
  EXPECT_EQ(image->Image().Init(&layout, pixels, GL_LINEAR, nullptr), S_OK);
  image->PictureSet(layout, nullptr, 1.5);
  image->Touch(kNow - age);
  EXPECT_TRUE(store.ImageInsert(name.c_str(), image));
  image->Release();
  return image;
}

std::vector<std::u16string> Names(GLImageStore& store, const std::vector<std::u16string>& all) {
  std::vector<std::u16string> present;
  for (const auto& name : all) {
    if (GLImageStore::CImage* image = store.ImageFind(name.c_str())) {
      present.push_back(name);
      image->Release();
    }
  }
  return present;
}

TEST_F(GLTest, TrimFollowsItsRule) {
  struct Case {
    const char* what;
    std::vector<LONGLONG> ages;       // in list order, 100-ns units
    std::vector<int> evicted;         // list positions
  } cases[] = {
      {"four images are never trimmed", {9 * kSecond, 9 * kSecond, 9 * kSecond, 9 * kSecond}, {}},
      {"five old images: all are the youngest five", {5 * kSecond, 6 * kSecond, 7 * kSecond, 8 * kSecond, 9 * kSecond},
       {}},
      {"eight unused for two seconds and more: the three oldest go",
       {2 * kSecond, 9 * kSecond, 3 * kSecond, 8 * kSecond, 4 * kSecond, 7 * kSecond, 5 * kSecond, 6 * kSecond},
       {1, 3, 5}},
      // The rule, not the example that says nothing goes: the 5 youngest and
      // the 6th (used within the second) stay, the two unused ones go.
      {"eight, six used within the last second",
       {kSecond / 10, 5 * kSecond, kSecond / 5, kSecond / 4, 6 * kSecond, kSecond / 3, kSecond / 2, kSecond / 6},
       {1, 4}},
      {"equal ages keep list order", {3 * kSecond, 3 * kSecond, 3 * kSecond, 3 * kSecond, 3 * kSecond, 3 * kSecond,
                                      3 * kSecond},
       {5, 6}},
      {"just under a second is young", {kSecond - 1, kSecond - 1, kSecond - 1, kSecond - 1, kSecond - 1, kSecond - 1},
       {}},
      {"a second exactly is old", {kSecond, kSecond, kSecond, kSecond, kSecond, kSecond}, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GLImageStore store;
    std::vector<std::u16string> names;
    std::vector<GLImageStore::CImage*> images;
    for (size_t i = 0; i < c.ages.size(); ++i) {
      names.push_back(u"img" + std::u16string(1, static_cast<char16_t>(u'a' + i)));
      GLImageStore::CImage* image = AddImage(store, names.back(), c.ages[i]);
      image->AddRef();  // kept to look at after an eviction
      images.push_back(image);
    }
    EXPECT_EQ(store.Trim(kNow), c.evicted.empty() ? S_FALSE : S_OK);
    std::vector<std::u16string> kept;
    for (size_t i = 0; i < names.size(); ++i) {
      const bool gone = std::find(c.evicted.begin(), c.evicted.end(), static_cast<int>(i)) != c.evicted.end();
      if (!gone) kept.push_back(names[i]);
      // An evicted image has no texture and a start time of -1.0.
      EXPECT_EQ(images[i]->Image().GetTexture() == 0, gone) << i;
      EXPECT_EQ(images[i]->StartTimeGet(), gone ? -1.0 : 1.5) << i;
      images[i]->Release();
    }
    EXPECT_EQ(Names(store, names), kept);  // the others keep their order
    EXPECT_EQ(store.ImageCount(), static_cast<int32_t>(kept.size()));
  }
}

// What happens between choosing and evicting: an image added meanwhile is
// not hit, and a chosen image that was used meanwhile keeps its texture.
TEST_F(GLTest, TrimEvictsByEntryAndChecksAgain) {
  TestStore store;
  std::vector<std::u16string> names = {u"a", u"b", u"c", u"d", u"e", u"f", u"g"};
  for (size_t i = 0; i < names.size(); ++i) AddImage(store, names[i], static_cast<LONGLONG>(i + 2) * kSecond);
  store.betweenPhases = [&] {
    AddImage(store, u"new", 0);                 // shifts the list positions
    GLImageStore::CImage* f = store.ImageFind(u"f");  // one of the two chosen, used now
    f->Touch(kNow);
    f->Release();
  };
  EXPECT_EQ(store.Trim(kNow), S_OK);
  names.push_back(u"new");
  EXPECT_EQ(Names(store, names), (std::vector<std::u16string>{u"a", u"b", u"c", u"d", u"e", u"f", u"new"}));
  GLImageStore::CImage* f = store.ImageFind(u"F");  // names compare without case
  ASSERT_NE(f, nullptr);
  EXPECT_NE(f->Image().GetTexture(), 0u);
  f->Release();
  store.ReleaseAll();
}

TEST_F(GLTest, TextureRegistryAndRelease) {
  GLImageStore store;
  GLImageUpload upload;
  K_VID_PROPS props{};
  props.fccType = eKXCC_RGB32;
  props.nWidth = 4;
  props.nHeight = 2;
  props.eInterlace = eKI_Progressive;
  uint8_t frame[32] = {};
  ASSERT_EQ(upload.PutImage(props, frame, sizeof frame, GL_LINEAR, 1.0), S_OK);
  GLFBuffer* picture = upload.GetOutput(0, 2);
  ASSERT_NE(picture, nullptr);
  GLTexture other;
  ASSERT_EQ(other.Init(2, 2, GL_LINEAR, GL_RGBA8, nullptr), S_OK);

  StoreTextureRegister(store, 0, u"Camera 1", 3, picture);
  StoreTextureRegister(store, 1, u"Camera 1", -1, &other);  // the second view's picture
  StoreTextureRegister(store, 0, u"still", -1, &other);
  StoreTextureRegister(store, 7, u"ignored", -1, &other);   // no such context
  EXPECT_EQ(store.TextureCount(), 3);  // "Camera 1", "_s_t_003", "still"
  struct Lookup {
    int32_t context;
    const char16_t* name;
    int32_t index;
    GLTexArray* want;
  } lookups[] = {
      {0, u"camera 1", -1, picture},  // names compare without case
      {1, u"Camera 1", -1, &other},   // the second view's own
      {0, nullptr, 3, picture},       // by the stream's index
      {1, nullptr, 3, picture},       // no context-1 texture under the alias: context 0's
      {0, u"", 3, picture},
      {0, u"nothing", 3, picture},    // an unknown name falls back to the index
      {0, u"nothing", 4, nullptr},
      {0, u"nothing", -1, nullptr},
  };
  for (const Lookup& l : lookups) EXPECT_EQ(store.ImageTexFind(l.context, l.name, l.index), l.want);
  GLImageStore::TextureEntry entry;
  ASSERT_TRUE(store.TextureEntryGet(u"_s_t_003", &entry));
  EXPECT_EQ(entry.texture[0], picture);

  // Closing the stream takes its pictures out of the registry.
  EXPECT_EQ(StoreTexturesRemove(store, upload), 2);
  EXPECT_EQ(store.ImageTexFind(0, u"Camera 1", 3), nullptr);
  EXPECT_EQ(store.ImageTexFind(0, u"still", -1), &other);
  upload.Close();

  AddImage(store, u"one", 0);
  GLImageStore::CImage* one = store.ImageFind(u"one");
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  store.UploadBuffer().id = buffer;
  store.UploadBuffer().size = 16;
  store.ReleaseAll();
  EXPECT_EQ(one->Image().GetTexture(), 0u);
  EXPECT_EQ(one->StartTimeGet(), -1.0);
  EXPECT_EQ(one->LayoutGet().width, 0);
  one->Release();
  EXPECT_EQ(store.ImageCount(), 0);
  EXPECT_EQ(store.TextureCount(), 0);
  EXPECT_EQ(store.UploadBuffer().id, 0u);
  EXPECT_FALSE(glIsBuffer(buffer));
  EXPECT_TRUE(store.ImageInsert(u"again", new GLImageStore::CImage));  // usable again
  auto* refused = new GLImageStore::CImage;
  refused->AddRef();
  EXPECT_FALSE(store.ImageInsert(u"AGAIN", refused));  // names compare without case
  refused->Release();
}

TEST(GLImageStoreSettings, DefaultsAndAliases) {
  GLImageStore store;
  EXPECT_EQ(store.DefaultFilterGet(), static_cast<GLenum>(GL_LINEAR_MIPMAP_LINEAR));
  EXPECT_EQ(store.UploadAllowanceGet(), 0);
  store.UploadAllowanceSet(3);
  EXPECT_EQ(store.UploadAllowanceGet(), 3);
  store.SceneTimeSet(12.5);
  EXPECT_EQ(store.SceneTimeGet(), 12.5);
  GLImageStore::CImage image;
  image.CounterSet(0, 4);
  image.PictureSet(PixelLayout{1, 2, 3, 4}, &store, 2.0);
  CImageReset(image);
  EXPECT_EQ(image.CounterGet(0), 0);
  EXPECT_EQ(image.WaitingPixelsGet(), nullptr);
  EXPECT_EQ(image.StartTimeGet(), -1.0);
}

}  // namespace
