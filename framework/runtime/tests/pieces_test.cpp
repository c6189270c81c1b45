// Small pieces kept with the runtime: property copy, identity search, the
// file-start work item, event queue records, the media members and the
// filter enumeration's corrector.
#include <gtest/gtest.h>

#include <atlbase.h>
#include <atlcom.h>

#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "runtime/autoobj.h"
#include "typelib/propsnotimpl.h"
#include "runtime/filtercorrector.h"
#include "runtime/holders.h"
#include "runtime/mediahelpers.h"
#include "runtime/objecthelpers.h"
#include "typelib/objects.h"
#include "typelib/playlist.h"

namespace {

// An object with a flat property list; entries starting with "node" are
// nodes.
class ATL_NO_VTABLE FakeProps : public CComObjectRootEx<CComMultiThreadModel>,
                                 public PropsNotImplemented<IKXProps>,
                                 public PropsNotImplemented<IKProps> {
 public:
  BEGIN_COM_MAP(FakeProps)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKProps)
  END_COM_MAP()

  std::vector<std::pair<std::u16string, std::u16string>> entries;
  std::map<std::u16string, std::u16string> set;
  int failAt = -1;

  STDMETHODIMP PropsSet(BSTR n, BSTR v) override {
    set[n ? n : u""] = v ? v : u"";
    return S_OK;
  }
  STDMETHODIMP PropsGet(BSTR, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP PropsGetCount(BSTR node, INT* count) override {
    if (!node || *node) return E_INVALIDARG;  // only the root is asked
    *count = static_cast<INT>(entries.size());
    return S_OK;
  }
  STDMETHODIMP PropsGetByIndex(BSTR, INT i, BSTR* n, BSTR* v, INT* isNode) override {
    if (i == failAt) return E_FAIL;
    *n = SysAllocString(entries[i].first.c_str());
    *v = SysAllocString(entries[i].second.c_str());
    *isNode = entries[i].first.rfind(u"node", 0) == 0;
    return S_OK;
  }

  static CComPtr<IUnknown> Make(FakeProps** self) {
    CComObject<FakeProps>* p = nullptr;
    CComObject<FakeProps>::CreateInstance(&p);
    *self = p;
    return CComPtr<IUnknown>(static_cast<IKXProps*>(p));
  }
};

struct Plain : AutoObjBase<Plain, IUnknown> {};

TEST(PropsCopy, TopLevelValuesOnly) {
  FakeProps *from = nullptr, *to = nullptr;
  CComPtr<IUnknown> a = FakeProps::Make(&from), b = FakeProps::Make(&to);
  from->entries = {{u"width", u"1920"}, {u"node_video", u""}, {u"bad", u"x"}, {u"name", u"cam"}};
  from->failAt = 2;
  PropsCopy(a, b);
  EXPECT_EQ(to->set, (std::map<std::u16string, std::u16string>{{u"width", u"1920"}, {u"name", u"cam"}}));

  // An object without IKXProps changes nothing.
  CComPtr<IUnknown> plain(new Plain);
  to->set.clear();
  PropsCopy(plain, b);
  PropsCopy(a, plain);
  PropsCopy(nullptr, b);
  EXPECT_TRUE(to->set.empty());
}

// An object that answers only one of the two property interfaces.
template <class I>
class OnePropsInterface : public AutoObjBase<OnePropsInterface<I>, I> {
 public:
  std::map<std::u16string, std::u16string> values;  // what PropsGet knows
  std::map<std::u16string, std::u16string> set;

  STDMETHODIMP PropsSet(BSTR n, BSTR v) override {
    set[n ? n : u""] = v ? v : u"";
    return S_OK;
  }
  STDMETHODIMP PropsGet(BSTR n, BSTR* v) override {
    *v = nullptr;
    auto it = values.find(n ? n : u"");
    if (it == values.end()) return S_FALSE;  // as a routed name that is not there
    *v = SysAllocString(it->second.c_str());
    return S_OK;
  }
  STDMETHODIMP PropsGetCount(BSTR, INT* count) override {
    *count = static_cast<INT>(values.size());
    return S_OK;
  }
  STDMETHODIMP PropsGetByIndex(BSTR, INT i, BSTR* n, BSTR* v, INT* isNode) override {
    auto it = values.begin();
    std::advance(it, i);
    *n = SysAllocString(it->first.c_str());
    *v = SysAllocString(it->second.c_str());
    *isNode = 0;
    return S_OK;
  }
  STDMETHODIMP PropsRemove(BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP PropsInfoGet(BSTR, eKInfoType, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP PropsOptionGetCount(BSTR, INT*) override { return E_NOTIMPL; }
  STDMETHODIMP PropsOptionGetByIndex(BSTR, INT, BSTR*, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP PropsOptionSetByIndex(BSTR, INT) override { return E_NOTIMPL; }
  STDMETHODIMP PropsOptionGet(BSTR, INT*, BSTR*, BSTR*) override { return E_NOTIMPL; }
};

// Either property interface serves on either side; a list of names copies
// only those the source has.
TEST(PropsCopy, EitherInterfaceAndNamedList) {
  using Map = std::map<std::u16string, std::u16string>;
  const Map values{{u"width", u"1920"}, {u"name", u"cam"}, {u"rate", u"25"}};
  const OLECHAR* const names[] = {u"width", u"missing", u"rate", nullptr};
  struct Case {
    bool sourceK, targetK;
    bool listed;
    Map expected;
  };
  const Case cases[] = {
      {true, false, false, values},
      {false, true, false, values},
      {true, true, true, Map{{u"width", u"1920"}, {u"rate", u"25"}}},
      {false, false, true, Map{{u"width", u"1920"}, {u"rate", u"25"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sourceK << c.targetK << c.listed);
    CAutoObj<OnePropsInterface<IKProps>> kSource(new OnePropsInterface<IKProps>), kTarget(new OnePropsInterface<IKProps>);
    CAutoObj<OnePropsInterface<IKXProps>> xSource(new OnePropsInterface<IKXProps>), xTarget(new OnePropsInterface<IKXProps>);
    kSource->values = values;
    xSource->values = values;
    IUnknown* source = c.sourceK ? static_cast<IUnknown*>(kSource.AutoObjPtr()) : xSource.AutoObjPtr();
    IUnknown* target = c.targetK ? static_cast<IUnknown*>(kTarget.AutoObjPtr()) : xTarget.AutoObjPtr();
    EXPECT_EQ(PropsCopy(source, target, c.listed ? names : nullptr), S_OK);
    EXPECT_EQ(c.targetK ? kTarget->set : xTarget->set, c.expected);
  }
}

TEST(IdentityFind, ByComIdentity) {
  FakeProps *x = nullptr, *y = nullptr;
  CComPtr<IUnknown> a = FakeProps::Make(&x), b = FakeProps::Make(&y);
  // Stored through another interface of the same object.
  IUnknown* list[] = {static_cast<IKProps*>(y), nullptr, static_cast<IKProps*>(x)};
  EXPECT_EQ(IdentityFind(list, 3, static_cast<IKXProps*>(x)), 2);
  EXPECT_EQ(IdentityFind(list, 3, a), 2);
  EXPECT_EQ(IdentityFind(list, 3, b), 0);
  EXPECT_EQ(IdentityFind(list, 3, nullptr), -1);
  CComPtr<IUnknown> other(new Plain);
  EXPECT_FALSE(IdentityContains(list, 3, other));
  EXPECT_TRUE(IdentityContains(list, 3, b));
}

struct FakeFile : AutoObjBase<FakeFile, IKFile> {
  int starts = 0;
  STDMETHODIMP FileNameSet(BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP FileNameGet(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP FileInOutSet(DOUBLE, DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP FileInOutGet(DOUBLE*, DOUBLE*, DOUBLE*) override { return E_NOTIMPL; }
  STDMETHODIMP FilePosSet(DOUBLE, DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP FilePosGet(DOUBLE*) override { return E_NOTIMPL; }
  STDMETHODIMP FilePlayStart() override {
    ++starts;
    return S_FALSE;
  }
  STDMETHODIMP FilePlayPause(DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP FilePlayStop(DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP FileStateGet(eKState*, DOUBLE*) override { return E_NOTIMPL; }
  STDMETHODIMP FileRateSet(DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP FileRateGet(DOUBLE*) override { return E_NOTIMPL; }
  STDMETHODIMP FileFrameGet(DOUBLE, DOUBLE, IKFrame**) override { return E_NOTIMPL; }
  STDMETHODIMP FileInOutSetTC(const K_TIMECODE*, const K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHODIMP FileInOutGetTC(K_TIMECODE*, K_TIMECODE*, INT*) override { return E_NOTIMPL; }
  STDMETHODIMP FilePosSetTC(const K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHODIMP FilePosGetTC(K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHODIMP FileFrameGetByTC(const K_TIMECODE*, IKFrame**) override { return E_NOTIMPL; }
};

TEST(FileStartWorkItem, StartsAndReleases) {
  EXPECT_EQ(FileStartWorkItem(nullptr), static_cast<DWORD>(E_POINTER));
  auto* file = new FakeFile;
  file->AddRef();
  file->AddRef();  // the work item's reference
  EXPECT_EQ(FileStartWorkItem(static_cast<IKFile*>(file)), static_cast<DWORD>(S_FALSE));
  EXPECT_EQ(file->starts, 1);
  EXPECT_EQ(file->RefCountGet(), 1);
  file->Release();
}

TEST(EventQueueItem, KindsAndReferences) {
  auto* object = new Plain;
  object->AddRef();
  {
    EventQueueItem item;
    EXPECT_EQ(item.kind, EventQueueItem::kEmpty);
    int data = 0;
    EventQueueItemEvent(item, u"main", u"end", nullptr, object, &data);
    EXPECT_EQ(item.kind, EventQueueItem::kEvent);
    EXPECT_EQ(std::u16string(item.channel), u"main");
    EXPECT_EQ(item.eventParam.Length(), 0u);
    EXPECT_EQ(item.data, &data);
    EXPECT_EQ(object->RefCountGet(), 2);

    EventQueueItemFrame(item, u"preview", object, nullptr);
    EXPECT_EQ(item.kind, EventQueueItem::kFrame);
    EXPECT_EQ(item.eventName.Length(), 0u);
    EXPECT_EQ(object->RefCountGet(), 2);

    EventQueueItem copy = item;
    EXPECT_EQ(object->RefCountGet(), 3);
    EventQueueItemEmpty(copy);
    EXPECT_TRUE(copy.object.AutoObjIsNull());
    EXPECT_EQ(object->RefCountGet(), 2);
  }
  EXPECT_EQ(object->RefCountGet(), 1);  // destroying an item releases its object
  object->Release();
}

TEST(MediaMembers, GeometryAndVectors) {
  FloatRect r{10, 40, 0, 20};  // corners in either order
  EXPECT_DOUBLE_EQ(r.Height(), -20);
  double rx = -1, ry = -1;
  EXPECT_TRUE(r.PointIn(5, 30, &rx, &ry));
  EXPECT_DOUBLE_EQ(rx, 0.5);
  EXPECT_DOUBLE_EQ(ry, 0.5);
  EXPECT_TRUE(r.PointIn(10, 40));
  EXPECT_FALSE(r.PointIn(10.5, 30));
  EXPECT_FALSE(r.IsZero());
  EXPECT_TRUE(FloatRect{}.IsZero());
  EXPECT_FALSE((FloatRect{0, 0, NAN, 0}).IsZero());
  FloatRect moved{0, 10, 5, 30};
  EXPECT_EQ(&moved.SetBottom(100), &moved);
  EXPECT_EQ(moved.top, 80);
  EXPECT_EQ(moved.bottom, 100);
  FloatRect right{10, 0, 30, 5};
  EXPECT_EQ(&RectRightMoveTo(right, 100), &right);
  EXPECT_EQ(right.left, 80);
  EXPECT_EQ(right.right, 100);
  EXPECT_EQ(right.top, 0);
  EXPECT_EQ(right.bottom, 5);

  EXPECT_TRUE(Vec3IsOne(Vec3{1, 1, 1}));
  EXPECT_FALSE(Vec3IsOne(Vec3{1, 1, 0}));
  EXPECT_TRUE(Vec3IsZero(Vec3{}));
  const Vec3 d = Vec3Diff(Vec3{3, 2, 1}, Vec3{1, 1, 1});
  EXPECT_EQ(d.x, 2);
  EXPECT_EQ(d.y, 1);
  EXPECT_EQ(d.z, 0);

  EXPECT_FALSE(Vec3IsNonZero(Vec3{}));
  EXPECT_FALSE(Vec3IsNonZero(Vec3{-0.0f, 0, 0}));
  EXPECT_TRUE(Vec3IsNonZero(Vec3{0, 0, 1e-30f}));
  EXPECT_TRUE(Vec3IsNonZero(Vec3{0, NAN, 0}));
  const Vec3 s = Vec3Add(Vec3Scale(Vec3{1, -2, 3}, 2), Vec3{0.5f, 0.5f, 0.5f});
  EXPECT_EQ(s.x, 2.5f);
  EXPECT_EQ(s.y, -3.5f);
  EXPECT_EQ(s.z, 6.5f);
  Vec3 m{2, 3, 4};
  EXPECT_EQ(&Vec3Multiply(m, Vec3{0.5f, -1, 0}), &m);
  EXPECT_EQ(m.x, 1);
  EXPECT_EQ(m.y, -3);
  EXPECT_EQ(m.z, 0);
}

TEST(MediaMembers, AnchorOffsets) {
  struct Case {
    uint32_t anchor;
    Vec3 want;
  };
  const Vec3 p{10, 10, 10}, e{4, 6, 8};
  // y turns the other way round; 3 on an axis keeps the position; bits
  // above 5 are no axis.
  for (const Case& c : {Case{0, {10, 10, 10}}, Case{0x15, {8, -7, 6}}, Case{0x2A, {-8, 7, -6}}, Case{0x3F, {10, 10, 10}},
                        Case{0x01, {8, 10, 10}}, Case{0x08, {10, 7, 10}}, Case{0xC0, {10, 10, 10}}}) {
    const Vec3 v = AnchorOffset(c.anchor, p, e);
    EXPECT_EQ(v.x, c.want.x) << c.anchor;
    EXPECT_EQ(v.y, c.want.y) << c.anchor;
    EXPECT_EQ(v.z, c.want.z) << c.anchor;
  }
}

TEST(MediaMembers, AudioSamples) {
  struct Case {
    int bits, bytes;
  };
  // Unpadded sizes; -12 and 9 bits round up to whole bytes, 0 bits holds none.
  for (const Case& c : {Case{16, 2}, Case{20, 3}, Case{24, 3}, Case{32, 4}, Case{-32, 4}, Case{8, 1}, Case{-12, 2},
                        Case{0, 0}, Case{9, 2}}) {
    EXPECT_EQ(AudioBytesPerSample(c.bits), c.bytes) << c.bits;
    EXPECT_EQ(BitsToBytes(c.bits), static_cast<uint32_t>(c.bytes)) << c.bits;
  }
  // Padded containers: 17 to 24 bits take 4 bytes.
  for (const Case& c : {Case{16, 2}, Case{17, 4}, Case{20, 4}, Case{-24, 4}, Case{25, 4}, Case{32, 4}, Case{8, 1}}) {
    EXPECT_EQ(AudioBytesPerSample(c.bits, true), c.bytes) << c.bits;
  }
  // Two channels of four 3-byte samples give 24 bytes, channel by channel.
  BYTE left[12], right[12];
  for (int i = 0; i < 12; ++i) {
    left[i] = static_cast<BYTE>(i);
    right[i] = static_cast<BYTE>(100 + i);
  }
  const BYTE* planes[] = {left, right};
  BYTE out[25] = {};
  out[24] = 0xEE;
  ASSERT_TRUE(AudioInterleave(3, 2, planes, 4, out));
  const BYTE expected[24] = {0, 1, 2, 100, 101, 102, 3, 4, 5, 103, 104, 105,
                             6, 7, 8, 106, 107, 108, 9, 10, 11, 109, 110, 111};
  EXPECT_EQ(std::memcmp(out, expected, 24), 0);
  EXPECT_EQ(out[24], 0xEE);
  EXPECT_FALSE(AudioInterleave(5, 2, planes, 4, out));

  BYTE block[64];
  EXPECT_EQ(AudioChannelPointer(block, 16, 3, 4), block + 48);
  EXPECT_EQ(AudioChannelPointer(block, 16, 4, 4), nullptr);
}

TEST(MediaMembers, FrameTimesOnTheGrid) {
  struct Case {
    LONGLONG start;
    LONGLONG snappedStart, snappedEnd;
  };
  // Period 400,000 from base 1000: 0.7 periods past a point goes to the
  // next point, 0.6 periods stays.
  const Case cases[] = {
      {1000 + 280000, 401000, 801000},
      {1000 + 240000, 1000, 401000},
      {1000 + 800000, 801000, 1201000},
  };
  for (const Case& c : cases) {
    K_TIME t{};
    t.rtStartTime = c.start;
    t.rtEndTime = c.start + 123;
    TimeSnapToGrid(t, 400000, 1000);
    EXPECT_EQ(t.rtStartTime, c.snappedStart) << c.start;
    EXPECT_EQ(t.rtEndTime, c.snappedEnd) << c.start;
  }
  K_TIME t{};
  t.rtStartTime = 100;
  t.rtEndTime = 150;
  TimeShiftByPeriods(t, -3);
  EXPECT_EQ(t.rtStartTime, -50);
  EXPECT_EQ(t.rtEndTime, 0);
}

TEST(MediaMembers, V210AndAlpha) {
  BYTE twelve[12];
  std::memset(twelve, 0xFF, 12);
  uint32_t words[4] = {};
  const BYTE* src = twelve;
  uint32_t* dst = words;
  PackV210Step(src, dst);
  for (uint32_t w : words) EXPECT_EQ(w, 0x3FCFF3FCu);
  EXPECT_EQ(src, twelve + 12);
  EXPECT_EQ(dst, words + 4);

  struct Case {
    std::vector<uint32_t> pixels;  // 2 x 2
    bool mixed;
    uint32_t lo, hi;
  };
  const Case cases[] = {
      {{0xFF000000, 0xFF102030, 0xFFFFFFFF, 0xFF000001}, false, 0xFF000000, 0xFFFFFFFF},  // all opaque
      {{0x00000000, 0x00FFFFFF, 0x00000001, 0x00000002}, false, 0x00000000, 0x00FFFFFF},  // all transparent
      {{0xFF000000, 0x00000000, 0xFF000000, 0xFF000000}, true, 0, 0},                     // both kinds
  };
  for (const Case& c : cases) {
    uint32_t lo = 1, hi = 1;
    EXPECT_EQ(AlphaScan(reinterpret_cast<const BYTE*>(c.pixels.data()), 8, 2, 2, 0x80, &lo, &hi), c.mixed);
    if (!c.mixed) {
      EXPECT_EQ(lo, c.lo);
      EXPECT_EQ(hi, c.hi);
    }
  }
}

}  // namespace

namespace {

// The base corrector lists an entry only when both names and the buffer
// length are given, and passes the second check only with all three
// values non-zero.
TEST(FilterDataCorrector, BaseChecks) {
  CFilterDataCorrector corrector;
  WCHAR display[] = u"@device:sw:{0}";
  WCHAR friendly[] = u"Decoder";
  struct Entry {
    WCHAR* display;
    WCHAR* friendly;
    uint64_t length;
    bool listed;
  };
  const Entry entries[] = {{display, friendly, 256, true},
                           {nullptr, friendly, 256, false},
                           {display, nullptr, 256, false},
                           {display, friendly, 0, false}};
  for (const Entry& e : entries) EXPECT_EQ(corrector.Accept(e.display, e.friendly, e.length), e.listed);
  struct Flags {
    int64_t value;
    BYTE first, second;
    bool accepted;
  };
  const Flags flags[] = {{1, 1, 1, true}, {-5, 2, 3, true}, {0, 1, 1, false}, {1, 0, 1, false}, {1, 1, 0, false}};
  for (const Flags& f : flags) EXPECT_EQ(corrector.AcceptFlags(f.value, f.first, f.second), f.accepted);
}

}  // namespace

TEST(MediaMembers, KeyTables) {
  const GUID a{0x11223344, 0x5566, 0x7788, {0x7F, 1, 2, 3, 4, 5, 6, 7}};
  const GUID aCopy = a;
  GUID b = a;
  b.Data4[0] = 0x80;
  const KeyNameEntry ea{&a, u"a"}, eCopy{&aCopy, u"copy"}, eb{&b, u"b"};
  EXPECT_EQ(KeyTableCompare(&ea, &eCopy), 0);  // equal keys at different places
  EXPECT_LT(KeyTableCompare(&ea, &eb), 0);     // 0x80 sorts after 0x7F
  EXPECT_GT(KeyTableCompare(&eb, &ea), 0);

  OLECHAR name[] = u"Cam 1: A/B";
  EXPECT_EQ(KeyNameSanitize(name), name);
  EXPECT_EQ(std::u16string(name), u"Cam 1_ A_B");
  OLECHAR all[] = u"\\/?*|<>\"':. x";
  KeyNameSanitize(all);
  EXPECT_EQ(std::u16string(all), u"__________. x");
  EXPECT_EQ(KeyNameSanitize(nullptr), nullptr);
}
