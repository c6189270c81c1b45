// KMixer through its module: created by class identifier from the test
// manifest with the composer module beside it. Identity and queries through
// the aggregate, its name and scene-file settings, the scene and its layers
// through the renaming faces, a mixer as another mixer's stream; and the
// renaming of attribute lists on its own.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <atlbase.h>
#include <objbase.h>

#include <typelib/classes.h>
#include <typelib/composer.h>
#include <typelib/devices.h>
#include <typelib/objects.h>
#include <typelib/playlist.h>
#include <typelib/plugins.h>

#include "kmixer.h"

namespace {

std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

class MixerModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  static CComPtr<IUnknown> Create() {
    CComPtr<IUnknown> mixer;
    EXPECT_EQ(CoCreateInstance(CLSID_KMixer, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&mixer)),
              S_OK);
    return mixer;
  }
  template <class I>
  static CComPtr<I> As(IUnknown* object) {
    CComPtr<I> out;
    if (object) object->QueryInterface(__uuidof(I), reinterpret_cast<void**>(&out));
    return out;
  }
  // The layers: the children of the mixer's scene (its first element).
  static CComPtr<IKElements> Layers(IKElements* top) {
    CComPtr<IKElement> scene;
    EXPECT_EQ(top->ElementsGetByIndex(0, &scene), S_OK);
    return As<IKElements>(scene);
  }
  template <class I>
  static bool SameIdentity(IUnknown* object) {
    CComPtr<I> face = As<I>(object);
    if (!face) return false;
    CComPtr<IUnknown> identity;
    face->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
    return identity.p == object;
  }
};

// Every interface the host casts a mixer to is there, and each one leads
// back to the mixer itself (the aggregate's one identity).
TEST_F(MixerModule, AnswersTheComposersInterfacesAsOneObject) {
  CComPtr<IUnknown> mixer = Create();
  ASSERT_TRUE(mixer);
  EXPECT_TRUE(SameIdentity<IKObject>(mixer));
  EXPECT_TRUE(SameIdentity<IKProps>(mixer));
  EXPECT_TRUE(SameIdentity<IKFormat>(mixer));
  EXPECT_TRUE(SameIdentity<IKAudio>(mixer));
  EXPECT_TRUE(SameIdentity<IKStreams>(mixer));
  EXPECT_TRUE(SameIdentity<IKScenes>(mixer));
  EXPECT_TRUE(SameIdentity<IKElements>(mixer));
  EXPECT_TRUE(SameIdentity<IKPreview>(mixer));
  EXPECT_TRUE(SameIdentity<IKPlugins>(mixer));
  CComPtr<IKObject> object = As<IKObject>(mixer);
  CComBSTR name;
  ASSERT_EQ(object->ObjectNameGet(&name), S_OK);
  EXPECT_EQ(Text(name), u"KMixer");
  CComPtr<IKProps> props = As<IKProps>(mixer);
  for (const OLECHAR* key : {u"last_scene.load", u"last_scene.save"}) {
    CComBSTR value;
    EXPECT_EQ(props->PropsGet(CComBSTR(key), &value), S_OK);
    EXPECT_EQ(Text(value), u"0") << "no scene file beside the modules";
  }
  object->ObjectClose();
}

// The answers to every kind of question, of the mixer and of a face: what
// each has, one identity for all of it, none for what neither has (and
// nothing written), no out-pointer refused.
TEST_F(MixerModule, MixerAndFacesAnswerEachInterfaceTheyHave) {
  CComPtr<IUnknown> mixer = Create();
  ASSERT_TRUE(mixer);
  CComPtr<IKElements> top = As<IKElements>(mixer);
  ASSERT_TRUE(top);
  CComPtr<IKElement> scene;
  ASSERT_EQ(top->ElementsGetByIndex(0, &scene), S_OK);
  ASSERT_TRUE(scene);
  CComPtr<IKElement> layer;
  ASSERT_EQ(As<IKElements>(scene)->ElementsAdd(CComBSTR(u"a"), CComBSTR(u"video"), CComBSTR(u"x=0"), &layer, 0), S_OK);
  ASSERT_TRUE(layer);
  constexpr GUID kNobodys{0x2B0F6C1A, 0x77D4, 0x4E0B, {0x9A, 0x61, 0x3C, 0x05, 0xD2, 0x8E, 0x41, 0xF7}};
  struct Case {
    const char* name;
    IUnknown* object;
    GUID iid;
    bool answered;
  };
  const Case cases[] = {
      {"mixer IUnknown", mixer, IID_IUnknown, true},
      {"mixer IKElements", mixer, __uuidof(IKElements), true},
      {"mixer IKScenes (the composer's)", mixer, __uuidof(IKScenes), true},
      {"mixer IKElement (nobody's)", mixer, __uuidof(IKElement), false},
      {"mixer unknown", mixer, kNobodys, false},
      {"scene IUnknown", scene, IID_IUnknown, true},
      {"scene IKElement", scene, __uuidof(IKElement), true},
      {"scene IKAttributes", scene, __uuidof(IKAttributes), true},
      {"scene IKElements", scene, __uuidof(IKElements), true},
      {"scene IKNode (the composer's only)", scene, __uuidof(IKNode), false},
      {"scene unknown", scene, kNobodys, false},
      {"layer IKElement", layer, __uuidof(IKElement), true},
      {"layer IKElements", layer, __uuidof(IKElements), true},
      {"layer unknown", layer, kNobodys, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IUnknown* got = reinterpret_cast<IUnknown*>(&got);  // any value: it must be written
    ASSERT_EQ(c.object->QueryInterface(c.iid, reinterpret_cast<void**>(&got)), c.answered ? S_OK : E_NOINTERFACE);
    if (!c.answered) {
      EXPECT_EQ(got, nullptr);
      continue;
    }
    ASSERT_NE(got, nullptr);
    CComPtr<IUnknown> identity, again;
    EXPECT_EQ(got->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    c.object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again));
    EXPECT_EQ(identity.p, again.p);
    got->Release();
  }
  EXPECT_EQ(mixer->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(scene->QueryInterface(__uuidof(IKElements), nullptr), E_POINTER);
  // The face's attributes are the face's own (its names renamed), not the
  // composer element's.
  CComPtr<IKAttributes> attributes = As<IKAttributes>(layer);
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->AttributesIntSet(CComBSTR(u"borders"), 4), S_OK);
  CComBSTR value;
  EXPECT_EQ(layer->AttributesStringGet(CComBSTR(u"border"), &value), S_OK);
  EXPECT_EQ(Text(value), u"4");
  As<IKObject>(mixer)->ObjectClose();
}

// The mixer keeps the composer's element interface for its calls; that
// must not keep the mixer itself: its last release is the client's.
TEST_F(MixerModule, TheLastReleaseIsTheClients) {
  for (bool usedElements : {false, true}) {
    CComPtr<IUnknown> mixer = Create();
    ASSERT_TRUE(mixer);
    if (usedElements) {
      CComPtr<IKElements> top = As<IKElements>(mixer);
      ASSERT_TRUE(top);
      INT count = 0;
      EXPECT_EQ(top->ElementsGetCount(&count), S_OK);
      CComPtr<IKElement> scene;
      EXPECT_EQ(top->ElementsGetByIndex(0, &scene), S_OK);
      EXPECT_TRUE(scene);
    }
    As<IKObject>(mixer)->ObjectClose();
    EXPECT_EQ(mixer.Detach()->Release(), 0u) << (usedElements ? "after element calls" : "unused");
  }
}

// The scene is the first child; layers go under it, and the mixer's names
// for the frame ("borders", "borders_color") are the composer's "border"
// and "color", whichever way they are set or read.
TEST_F(MixerModule, LayersUnderTheSceneTakeTheMixersAttributeNames) {
  CComPtr<IUnknown> mixer = Create();
  ASSERT_TRUE(mixer);
  CComPtr<IKElements> top = As<IKElements>(mixer);
  CComPtr<IKElement> scene;
  ASSERT_EQ(top->ElementsGetByIndex(0, &scene), S_OK);
  ASSERT_TRUE(scene);
  CComPtr<IKElements> layers = As<IKElements>(scene);
  ASSERT_TRUE(layers);
  CComPtr<IKElement> layer;
  ASSERT_EQ(layers->ElementsAdd(CComBSTR(u"a"), CComBSTR(u"video"),
                                CComBSTR(u"stream_id=a pos=top-left audio_gain=0 show=0 borders=2"), &layer, 0),
            S_OK);
  ASSERT_TRUE(layer);
  CComBSTR value;
  EXPECT_EQ(layer->AttributesStringGet(CComBSTR(u"border"), &value), S_OK);
  EXPECT_EQ(Text(value), u"2") << "added under the composer's name";
  EXPECT_EQ(layer->ElementMultipleSet(CComBSTR(u"borders=3 borders_color='1.2.3' x=0.25"), 0), S_OK);
  value.Empty();
  EXPECT_EQ(layer->AttributesStringGet(CComBSTR(u"borders"), &value), S_OK);
  EXPECT_EQ(Text(value), u"3");
  value.Empty();
  EXPECT_EQ(layer->AttributesStringGet(CComBSTR(u"color"), &value), S_OK);
  EXPECT_EQ(Text(value), u"1.2.3");
  DOUBLE x = 0;
  EXPECT_EQ(layer->AttributesDoubleGet(CComBSTR(u"x"), &x), S_OK);
  EXPECT_EQ(x, 0.25);
  EXPECT_EQ(layer->ElementStringSet(CComBSTR(u"borders_color"), CComBSTR(u"red"), 0), S_OK);
  value.Empty();
  EXPECT_EQ(layer->AttributesStringGet(CComBSTR(u"borders_color"), &value), S_OK);
  EXPECT_EQ(Text(value), u"red");
  // Found again by its identifier, in the face it was handed out in.
  CComPtr<IKElement> again;
  ASSERT_EQ(layers->ElementsGetByID(CComBSTR(u"a"), &again), S_OK);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.p, layer.p);
  value.Empty();
  EXPECT_EQ(again->AttributesStringGet(CComBSTR(u"borders"), &value), S_OK);
  EXPECT_EQ(Text(value), u"3");
  // Unknown layers are not there; a detached one is gone.
  CComPtr<IKElement> none;
  EXPECT_NE(layers->ElementsGetByID(CComBSTR(u"zz"), &none), S_OK);
  EXPECT_FALSE(none);
  EXPECT_EQ(layer->ElementDetach(0), S_OK);
  CComPtr<IKElement> gone;
  layers->ElementsGetByID(CComBSTR(u"a"), &gone);
  EXPECT_FALSE(gone);
  As<IKObject>(mixer)->ObjectClose();
}

// Lists set through a layer's face reach the composer with only the names
// renamed: a list without the mixer's names as it is, a quoted value that
// reads like one untouched, each of the two list setters.
TEST_F(MixerModule, LayerListsAreRenamedByNameOnly) {
  CComPtr<IUnknown> mixer = Create();
  ASSERT_TRUE(mixer);
  CComPtr<IKElement> scene;
  ASSERT_EQ(As<IKElements>(mixer)->ElementsGetByIndex(0, &scene), S_OK);
  CComPtr<IKElements> layers = As<IKElements>(scene);
  ASSERT_TRUE(layers);
  CComPtr<IKElement> layer;
  ASSERT_EQ(layers->ElementsAdd(CComBSTR(u"a"), CComBSTR(u"video"), CComBSTR(u"border=2 color=red"), &layer, 0), S_OK);
  ASSERT_TRUE(layer);
  struct Case {
    const char* name;
    const char16_t* list;
    bool multiple;                                                   // ElementMultipleSet, else AttributesMultipleSet
    std::vector<std::pair<const char16_t*, const char16_t*>> reads;  // composer name, value
  };
  const Case cases[] = {
      {"no mixer name", u"x=0.25 y=0.5", true, {{u"x", u"0.25"}, {u"y", u"0.5"}, {u"border", u"2"}}},
      {"quoted look-alike", u"label='borders=7' y=0.75", true, {{u"label", u"borders=7"}, {u"border", u"2"}}},
      {"renamed among others",
       u"x=0.5 borders=4 borders_color=blue",
       true,
       {{u"x", u"0.5"}, {u"border", u"4"}, {u"color", u"blue"}}},
      {"attribute list", u"borders_color=green w=0.5", false, {{u"color", u"green"}, {u"w", u"0.5"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CComBSTR list(c.list);
    EXPECT_TRUE(
        SUCCEEDED(c.multiple ? layer->ElementMultipleSet(list, 0) : layer->AttributesMultipleSet(list, eKUT_Update)));
    EXPECT_EQ(Text(list), std::u16string(c.list)) << "the caller's list is not changed";
    for (const auto& [name, value] : c.reads) {
      CComBSTR got;
      EXPECT_EQ(layer->AttributesStringGet(CComBSTR(name), &got), S_OK) << std::u16string(name).size();
      EXPECT_EQ(Text(got), std::u16string(value));
    }
  }
  CComBSTR label;
  EXPECT_EQ(layer->AttributesStringGet(CComBSTR(u"borders"), &label), S_OK);
  EXPECT_EQ(Text(label), u"4") << "read back by the mixer's name";
  As<IKObject>(mixer)->ObjectClose();
}

// The faces are kept per element from one call to the next: the scene and
// a layer found again are the faces handed out before, also after many
// other layers were found and let go; a layer detached through its face is
// no longer found; faces a client still holds outlive the mixer and still
// reach their elements, and the mixer's last release is still the client's.
TEST_F(MixerModule, FacesAreKeptPerElementAndOutliveTheMixer) {
  CComPtr<IUnknown> mixer = Create();
  ASSERT_TRUE(mixer);
  CComPtr<IKElements> top = As<IKElements>(mixer);
  CComPtr<IKElements> layers = Layers(top);  // held on the scene's face
  ASSERT_TRUE(layers);
  CComPtr<IKElement> kept;
  ASSERT_EQ(layers->ElementsAdd(CComBSTR(u"kept"), CComBSTR(u"video"), CComBSTR(u"x=0"), &kept, 0), S_OK);
  // More layers than the table keeps without a sweep, each found and let go.
  for (int i = 0; i < 200; ++i) {
    const CComBSTR id(std::u16string(u"l" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) +
                                     std::u16string(1, static_cast<char16_t>(u'a' + i / 26)))
                          .c_str());
    CComPtr<IKElement> added;
    ASSERT_EQ(layers->ElementsAdd(id, CComBSTR(u"video"), CComBSTR(u"x=0.5"), &added, 0), S_OK);
    added.Release();
    CComPtr<IKElement> found;
    ASSERT_EQ(layers->ElementsGetByID(id, &found), S_OK);
    EXPECT_EQ(found->ElementMultipleSet(CComBSTR(u"y=0.25 borders=1"), 0), S_OK);
    if (i % 2) EXPECT_EQ(found->ElementDetach(0), S_OK);
  }
  CComPtr<IKElement> keptAgain;
  CComPtr<IKElements> sceneAgain = Layers(top);
  EXPECT_EQ(sceneAgain.p, layers.p) << "the scene's face";
  ASSERT_EQ(layers->ElementsGetByID(CComBSTR(u"kept"), &keptAgain), S_OK);
  EXPECT_EQ(keptAgain.p, kept.p);
  CComPtr<IKElement> detached, stays;
  EXPECT_NE(layers->ElementsGetByID(CComBSTR(u"lbh"), &detached), S_OK) << "detached through its face";
  EXPECT_FALSE(detached);
  ASSERT_EQ(layers->ElementsGetByID(CComBSTR(u"lah"), &stays), S_OK);
  CComBSTR border;
  EXPECT_EQ(stays->AttributesStringGet(CComBSTR(u"borders"), &border), S_OK);
  EXPECT_EQ(Text(border), u"1");
  stays.Release();
  keptAgain.Release();
  sceneAgain.Release();
  top.Release();
  // The mixer goes while the client holds the scene's and a layer's faces.
  As<IKObject>(mixer)->ObjectClose();
  EXPECT_EQ(mixer.Detach()->Release(), 0u);
  EXPECT_EQ(kept->ElementMultipleSet(CComBSTR(u"x=0.75 borders_color=red"), 0), S_OK);
  CComBSTR color;
  EXPECT_EQ(kept->AttributesStringGet(CComBSTR(u"color"), &color), S_OK);
  EXPECT_EQ(Text(color), u"red");
  CComPtr<IKElement> late;
  if (SUCCEEDED(layers->ElementsGetByID(CComBSTR(u"kept"), &late)) && late) {
    DOUBLE x = 0;
    EXPECT_EQ(late->AttributesDoubleGet(CComBSTR(u"x"), &x), S_OK);
    EXPECT_EQ(x, 0.75);
  }
}

// Clients placing their own layers at once while layers are added, found
// and detached beside them (the faces' table under the thread sanitizer).
TEST_F(MixerModule, FacesAreFoundFromManyThreadsAtOnce) {
  CComPtr<IUnknown> mixer = Create();
  ASSERT_TRUE(mixer);
  CComPtr<IKElements> top = As<IKElements>(mixer);
  {
    CComPtr<IKElements> layers = Layers(top);
    ASSERT_TRUE(layers);
    for (const OLECHAR* id : {u"t0", u"t1", u"t2", u"t3"}) {
      CComPtr<IKElement> layer;
      ASSERT_EQ(layers->ElementsAdd(CComBSTR(id), CComBSTR(u"video"), CComBSTR(u"x=0"), &layer, 0), S_OK);
    }
  }
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&top, t] {
      const CComBSTR id(std::u16string(u"t" + std::u16string(1, static_cast<char16_t>(u'0' + t))).c_str());
      for (int i = 0; i < 300; ++i) {
        CComPtr<IKElement> layer;
        CComPtr<IKElements> layers = Layers(top);
        if (layers && SUCCEEDED(layers->ElementsGetByID(id, &layer)) && layer)
          layer->ElementMultipleSet(CComBSTR(u"x=0.25 y=0.5"), 0);
      }
    });
  for (int i = 0; i < 150; ++i) {
    CComPtr<IKElement> added;
    CComPtr<IKElements> layers = Layers(top);
    ASSERT_TRUE(layers);
    ASSERT_EQ(layers->ElementsAdd(CComBSTR(u"churn"), CComBSTR(u"video"), CComBSTR(u"x=1"), &added, 0), S_OK);
    EXPECT_EQ(added->ElementDetach(0), S_OK);
  }
  for (std::thread& c : clients) c.join();
  for (const OLECHAR* id : {u"t0", u"t3"}) {
    CComPtr<IKElement> layer;
    ASSERT_EQ(Layers(top)->ElementsGetByID(CComBSTR(id), &layer), S_OK);
    DOUBLE y = 0;
    EXPECT_EQ(layer->AttributesDoubleGet(CComBSTR(u"y"), &y), S_OK);
    EXPECT_EQ(y, 0.5);
  }
  top.Release();
  As<IKObject>(mixer)->ObjectClose();
  EXPECT_EQ(mixer.Detach()->Release(), 0u);
}

TEST_F(MixerModule, AMixerIsAnotherMixersStream) {
  CComPtr<IUnknown> outer = Create();
  CComPtr<IUnknown> inner = Create();
  ASSERT_TRUE(outer && inner);
  CComPtr<IKStreams> streams = As<IKStreams>(outer);
  CComPtr<IKItem> item;
  EXPECT_EQ(streams->StreamsAdd(CComBSTR(u"m"), inner, CComBSTR(u""), CComBSTR(u""), &item, 0), S_OK);
  ASSERT_TRUE(item);
  INT count = 0;
  EXPECT_EQ(streams->StreamsGetCount(&count), S_OK);
  EXPECT_EQ(count, 1);
  INT index = -1;
  CComPtr<IKItem> found;
  EXPECT_EQ(streams->StreamsGet(CComBSTR(u"m"), &index, &found), S_OK);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(streams->StreamsRemoveByIndex(0, 0, 0), S_OK);
  EXPECT_EQ(streams->StreamsGetCount(&count), S_OK);
  EXPECT_EQ(count, 0);
  As<IKObject>(outer)->ObjectClose();
  As<IKObject>(inner)->ObjectClose();
}

TEST(MixerAttributeList, NamesAreRenamedValuesNever) {
  struct Case {
    const char16_t* given;
    const char16_t* composer;
  } cases[] = {
      {u"borders=2 borders_color=1.2.3", u"border=2 color=1.2.3"},
      {u"x=0.5 borders=1", u"x=0.5 border=1"},
      {u"label='borders=1 borders_color=2' borders=3", u"label='borders=1 borders_color=2' border=3"},
      {u"t=\"a borders=1\"", u"t=\"a borders=1\""},
      {u"  borders=1\tborders_color=red ", u"  border=1\tcolor=red "},
      {u"borders_colour=1 bordersx=2 border=3", u"borders_colour=1 bordersx=2 border=3"},
      {u"borders", u"border"},
      {u"v='unclosed borders=1", u"v='unclosed borders=1"},
      {u"=1 borders=2", u"=1 border=2"},
      {u"", u""},
  };
  for (const Case& k : cases) EXPECT_EQ(kmixer::ComposerAttributeList(k.given), k.composer) << std::u16string(k.given).size();
  EXPECT_EQ(std::u16string(kmixer::ComposerAttributeName(u"borders_color")), u"color");
  EXPECT_EQ(std::u16string(kmixer::ComposerAttributeName(u"alpha")), u"alpha");
}

}  // namespace
