// The sender part on frames of the runtime module: channels added, replaced
// and removed with their break marks, receiver results, plug-in vetoes and
// replacements, the preview selector, the pacing decisions, ends and
// flushes, name claims, and sends while channels change.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "transport/sender.h"
#include "sendertest.h"

using namespace ttest;

namespace {

using Owner = CComPtr<CComObject<CSenderOwner>>;

// SenderNameSet with an in/out text; `out` gets the text afterwards.
HRESULT NameSet(CSenderOwner* s, const char16_t* name, int exact, std::u16string* out = nullptr) {
  BSTR io = SysAllocString(name);
  const HRESULT hr = s->SenderNameSet(&io, exact);
  if (out) *out = io ? io : u"";
  SysFreeString(io);
  return hr;
}

HRESULT Add(const Owner& s, IUnknown* receiver, const char16_t* id, const char16_t* params = nullptr,
            INT* sent = nullptr) {
  return s->SenderChannelAdd(receiver, CComBSTR(id), params ? CComBSTR(params) : CComBSTR(), sent);
}

// A plug-in that answers a given result and may replace the frame.
class ATL_NO_VTABLE CPlugin : public CComObjectRootEx<CComMultiThreadModel>, public IKPlugin {
 public:
  BEGIN_COM_MAP(CPlugin)
  COM_INTERFACE_ENTRY(IKPlugin)
  END_COM_MAP()
  static CComPtr<CComObject<CPlugin>> Make() {
    CComObject<CPlugin>* p = nullptr;
    CComObject<CPlugin>::CreateInstance(&p);
    return CComPtr<CComObject<CPlugin>>(p);
  }
  HRESULT answer = S_OK;
  CComPtr<IKFrame> replacement;
  std::atomic<int> calls{0}, ends{0};
  LONGLONG lastUser = 0;
  STDMETHODIMP OnMediaReceive(LONGLONG user, IUnknown*, IKFrame*, IKFrame** result) override {
    ++calls;
    lastUser = user;
    if (replacement && result) replacement.CopyTo(result);
    return answer;
  }
  STDMETHODIMP OnMediaEnd(LONGLONG, IUnknown*, DWORD) override {
    ++ends;
    return answer;
  }
  STDMETHODIMP OnMediaFlush(LONGLONG, IUnknown*, DWORD) override { return S_OK; }
};

// A preview receiver: a recorder that answers IKPreview, enabled or not.
class ATL_NO_VTABLE CPreviewRecorder : public CRecorder, public IKPreview {
 public:
  BEGIN_COM_MAP(CPreviewRecorder)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  COM_INTERFACE_ENTRY(IKPreview)
  END_COM_MAP()
  static CComPtr<CComObject<CPreviewRecorder>> Make() {
    CComObject<CPreviewRecorder>* r = nullptr;
    CComObject<CPreviewRecorder>::CreateInstance(&r);
    return CComPtr<CComObject<CPreviewRecorder>>(r);
  }
  std::atomic<bool> enabled{true};
  STDMETHODIMP PreviewEnable(BSTR, INT, INT) override { return E_NOTIMPL; }
  STDMETHODIMP PreviewWindowSet(BSTR, LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP PreviewFullScreen(BSTR, INT, INT) override { return E_NOTIMPL; }
  STDMETHODIMP PreviewIsFullScreen(BSTR, INT*, INT*) override { return E_NOTIMPL; }
  STDMETHODIMP PreviewAudioVolumeSet(BSTR, INT, DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP PreviewAudioVolumeGet(BSTR, INT, DOUBLE*) override { return E_NOTIMPL; }
  STDMETHODIMP PreviewSetCursor(BSTR, eKCursorType) override { return E_NOTIMPL; }
  STDMETHODIMP PreviewIsEnabled(BSTR, INT*, INT*) override { return enabled ? S_OK : S_FALSE; }
  STDMETHODIMP PreviewWindowSetVB6(BSTR, LONG) override { return E_NOTIMPL; }
};

class Sender : public ::testing::Test {
 protected:
  void SetUp() override {
    ComEnter();
    ASSERT_NE(KXFactoryGet(), nullptr);
    sender = CSenderOwner::Make();
  }
  Owner sender;
};

TEST_F(Sender, ChannelAddReplaceRemove) {
  auto a = CRecorder::Make();
  auto b = CRecorder::Make();
  auto plugin = CPlugin::Make();
  // Bad input changes nothing.
  EXPECT_EQ(Add(sender, nullptr, u"x"), E_NOINTERFACE);
  EXPECT_EQ(Add(sender, plugin->GetUnknown(), u"x"), E_NOINTERFACE);
  EXPECT_EQ(sender->Channels(), 0);

  INT sent = -1;
  ASSERT_EQ(Add(sender, a->GetUnknown(), u"one", u"video=1 disconnect-type=7", &sent), S_OK);
  EXPECT_EQ(sent, 0);
  CComBSTR id, params;
  ASSERT_EQ(sender->SenderChannelGetByIndex(0, &id, &params), S_OK);
  EXPECT_EQ(std::u16string(id.m_str), u"one");
  EXPECT_NE(std::u16string(params.m_str).find(u"disconnect-type"), std::u16string::npos);
  EXPECT_EQ(sender->SenderChannelGetByIndex(1, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(sender->SenderChannelGetByIndex(-1, nullptr, nullptr), E_INVALIDARG);

  // The same receiver again: parameters replaced, no end.
  ASSERT_EQ(Add(sender, a->GetUnknown(), u"one", u"video=1"), S_OK);
  EXPECT_EQ(a->ends.Get(), 0);
  // Another receiver: the old one ends with the new parameters' disconnect
  // type (1 when not set).
  ASSERT_EQ(Add(sender, b->GetUnknown(), u"one", u"disconnect-type=5"), S_OK);
  ASSERT_EQ(a->ends.Get(), 1);
  EXPECT_EQ(a->Calls(Received::kEnd)[0].arg, 5);
  EXPECT_EQ(a->Calls(Received::kEnd)[0].sender, sender->GetUnknown());
  ASSERT_EQ(Add(sender, a->GetUnknown(), u"one"), S_OK);
  EXPECT_EQ(b->Calls(Received::kEnd).at(0).arg, 1);
  EXPECT_EQ(sender->Channels(), 1);

  // A null id and an empty one are the same channel.
  ASSERT_EQ(sender->SenderChannelAdd(b->GetUnknown(), nullptr, nullptr, nullptr), S_OK);
  ASSERT_EQ(Add(sender, b->GetUnknown(), u""), S_OK);
  EXPECT_EQ(sender->Channels(), 2);

  EXPECT_EQ(sender->SenderChannelRemove(CComBSTR(u"none")), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(sender->SenderChannelRemove(CComBSTR(u"one")), S_OK);
  EXPECT_EQ(sender->Channels(), 1);
  EXPECT_EQ(a->ends.Get(), 1);  // a removal sends no end
  INT* none = nullptr;
  EXPECT_EQ(sender->SenderChannelGetCount(none), E_POINTER);
}

// A replaced receiver hears of its end after the channel lock is left: it
// may call the sender back (here for the channel count, which takes the
// lock exclusively) and sees the channel with its successor.
class ATL_NO_VTABLE CCallingBack : public CRecorder {
 public:
  static CComPtr<CComObject<CCallingBack>> Make() {
    CComObject<CCallingBack>* r = nullptr;
    CComObject<CCallingBack>::CreateInstance(&r);
    return CComPtr<CComObject<CCallingBack>>(r);
  }
  CSenderOwner* sender = nullptr;
  std::atomic<int> countAtEnd{-1};
  STDMETHODIMP MediaEnd(BSTR channel, IUnknown* from, INT flags) override {
    INT n = -1;
    if (sender) sender->SenderChannelGetCount(&n);
    countAtEnd = n;
    return CRecorder::MediaEnd(channel, from, flags);
  }
};

TEST_F(Sender, ReplacedReceiverEndsOutsideTheLock) {
  auto first = CCallingBack::Make();
  first->sender = sender;
  auto second = CRecorder::Make();
  ASSERT_EQ(Add(sender, first->GetUnknown(), u"c"), S_OK);
  ASSERT_EQ(Add(sender, second->GetUnknown(), u"c"), S_OK);
  ASSERT_EQ(first->ends.Get(), 1);
  EXPECT_EQ(first->countAtEnd.load(), 1);
  ASSERT_EQ(sender->Send(0), S_OK);
  EXPECT_EQ(second->frames.Get(), 1);
  EXPECT_EQ(first->frames.Get(), 0);
}

// A frame a channel cannot hand over (its receiver cannot be reached) is
// that channel's failure, not the result of the frame before: it does not
// count as delivered, so the channel keeps its break marks, and a failure
// other than an end keeps the channel.
TEST_F(Sender, HandOverFailureIsTheChannelsResult) {
  auto r = CRecorder::Make();
  CComQIPtr<IKReceiver_I> direct(r->GetUnknown());
  ASSERT_EQ(sender->SenderChannelAddDirect(direct, CComBSTR(u"d"), nullptr, nullptr), S_OK);
  ASSERT_EQ(sender->Send(0), S_OK);  // delivered: its marks are cleared
  std::vector<SenderChannelEntry> channels;
  ASSERT_EQ(sender->SenderChannelsSnapshot(channels), 1u);
  EXPECT_EQ(channels[0].channel->pendingBreak.load(), 0);
  // The channel loses its receiver (the receiver hears its end) and is marked.
  ASSERT_EQ(sender->SenderChannelAddDirect(nullptr, CComBSTR(u"d"), nullptr, nullptr), S_OK);
  EXPECT_EQ(r->ends.Get(), 1);
  EXPECT_EQ(channels[0].channel->pendingBreak.load(), 3);
  EXPECT_EQ(sender->Send(1), S_OK);
  ASSERT_EQ(sender->SenderChannelsSnapshot(channels), 1u);
  EXPECT_EQ(channels[0].channel->pendingBreak.load(), 3);
  EXPECT_EQ(r->frames.Get(), 1);
}

// Break marks: the first frame of each medium after a connection carries
// Break; re-adding marks again; "video=0" keeps video out of the marks.
TEST_F(Sender, BreakMarks) {
  auto a = CRecorder::Make();
  auto v = CRecorder::Make();
  ASSERT_EQ(Add(sender, a->GetUnknown(), u"a"), S_OK);
  ASSERT_EQ(Add(sender, v->GetUnknown(), u"v", u"video=0"), S_OK);
  ASSERT_EQ(sender->Send(0, 0, 1, 0, false), S_OK);  // video only
  ASSERT_EQ(sender->Send(1), S_OK);                  // video and audio
  ASSERT_EQ(sender->Send(2), S_OK);
  ASSERT_EQ(Add(sender, a->GetUnknown(), u"a"), S_OK);  // same receiver: marked again
  ASSERT_EQ(sender->Send(3), S_OK);
  struct Case {
    CRecorder* r;
    std::vector<int> breaks;  // Break flag per frame 0..3
  } cases[] = {
      {a, {1, 1, 0, 1}},  // video of 0 clears video; audio of 1 still marked; re-add marks
      {v, {0, 1, 0, 0}},  // video ignored: a video-only frame is not marked; audio of 1 is
  };
  for (auto& c : cases) {
    auto got = c.r->Calls(Received::kFrame);
    ASSERT_EQ(got.size(), 4u);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(got[i].number, i);
      EXPECT_EQ(got[i].flags & 1, c.breaks[i]) << "frame " << i;
    }
  }
  EXPECT_EQ(a->Calls(Received::kFrame)[0].sender, sender->GetUnknown());
}

// Receiver results: end of media and a server gone remove the channel after
// the frame; other failures keep it with its marks; "audio not rendered"
// counts as delivered.
TEST_F(Sender, ReceiverResults) {
  struct Case {
    HRESULT answer;
    bool removed;
    bool markedAgain;
  } cases[] = {
      {S_OK, false, false},
      {VFW_S_AUDIO_NOT_RENDERED, false, false},
      {HRESULT_FROM_WIN32(ERROR_END_OF_MEDIA), true, false},
      {HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), true, false},
      {E_FAIL, false, true},
  };
  for (auto& c : cases) {
    auto s = CSenderOwner::Make();
    auto r = CRecorder::Make();
    r->answer = c.answer;
    ASSERT_EQ(Add(s, r->GetUnknown(), u"c"), S_OK);
    EXPECT_EQ(s->Send(0), S_OK) << std::hex << c.answer;
    EXPECT_EQ(s->Channels(), c.removed ? 0 : 1) << std::hex << c.answer;
    if (c.removed) continue;
    EXPECT_EQ(r->ends.Get(), 0);
    ASSERT_EQ(s->Send(1), S_OK);
    auto got = r->Calls(Received::kFrame);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].flags & 1, c.markedAgain ? 1 : 0) << std::hex << c.answer;
  }
}

TEST_F(Sender, PluginVetoAndReplacement) {
  auto r = CRecorder::Make();
  auto p1 = CPlugin::Make();
  auto p2 = CPlugin::Make();
  ASSERT_EQ(Add(sender, r->GetUnknown(), u"c"), S_OK);
  EXPECT_EQ(sender->SenderPluginSet(r->GetUnknown(), 1), E_NOINTERFACE);
  ASSERT_EQ(sender->SenderPluginSet(p1->GetUnknown(), 1), S_OK);
  ASSERT_EQ(sender->SenderPluginSet(p2->GetUnknown(), 2), S_OK);
  ASSERT_EQ(sender->SenderPluginSet(p1->GetUnknown(), 11), S_OK);  // user data replaced, not appended

  struct Case {
    HRESULT first;
    HRESULT result;
    int delivered;
    int secondCalls;
  } cases[] = {
      {S_FALSE, S_FALSE, 0, 0},
      {E_FAIL, E_FAIL, 0, 0},
      {S_OK, S_OK, 1, 1},
  };
  int delivered = 0, secondCalls = 0;
  for (auto& c : cases) {
    p1->answer = c.first;
    EXPECT_EQ(sender->Send(7), c.result);
    delivered += c.delivered;
    secondCalls += c.secondCalls;
    EXPECT_EQ(r->frames.Get(), delivered);
    EXPECT_EQ(p2->calls.load(), secondCalls);
    EXPECT_EQ(p1->lastUser, 11);
    if (c.result != S_OK) {
      INT sent = -1;
      Add(sender, r->GetUnknown(), u"c", nullptr, &sent);
      EXPECT_EQ(sent, 0);  // a vetoed frame does not count as sent
    }
  }
  // A plug-in's result frame goes on to the channels.
  CComQIPtr<IKFrame> other(CSenderOwner::Frame(99));
  p2->replacement = other;
  ASSERT_EQ(sender->Send(8), S_OK);
  EXPECT_EQ(r->Calls(Received::kFrame).back().number, 99);

  EXPECT_EQ(sender->SenderPluginRemove(p2->GetUnknown()), S_OK);
  EXPECT_EQ(sender->SenderPluginRemove(p2->GetUnknown()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // An end vetoed by a plug-in reaches no receiver.
  p1->answer = S_FALSE;
  EXPECT_EQ(sender->Sender_SendEnd(sender->GetUnknown(), 0, false), S_FALSE);
  EXPECT_EQ(r->ends.Get(), 0);
  EXPECT_EQ(sender->Sender_SendEnd(sender->GetUnknown(), 0, true), S_OK);
  EXPECT_EQ(r->ends.Get(), 1);
}

// The preview selector against a preview receiver that is enabled or not.
TEST_F(Sender, PreviewSelector) {
  struct Case {
    int selector;
    bool enabled;
    int previewFrames;
    int otherFrames;
    int readerFrames;
  } cases[] = {
      {1, true, 1, 1, 1},  {1, false, 0, 1, 1}, {0, true, 0, 1, 1},
      {-1, true, 1, 0, 0}, {-1, false, 0, 0, 0},
  };
  for (auto& c : cases) {
    auto s = CSenderOwner::Make();
    auto preview = CPreviewRecorder::Make();
    auto other = CRecorder::Make();
    auto plugin = CPlugin::Make();
    preview->enabled = c.enabled;
    CComQIPtr<IKReceiver_I> direct(preview->GetUnknown());
    ASSERT_EQ(s->SenderChannelAddDirect(direct, CComBSTR(kPreviewChannelId), CComBSTR(u"rate_control=0"), nullptr),
              S_OK);
    ASSERT_EQ(Add(s, other->GetUnknown(), u"out"), S_OK);
    ASSERT_EQ(s->SenderPluginSet(plugin->GetUnknown(), 0), S_OK);
    LONGLONG reader = 0;
    s->SourceFrameGetEx(&reader, 0, nullptr, static_cast<eFrameGetFlags>(0));
    EXPECT_EQ(s->Send(3, 0, c.selector), S_OK);
    EXPECT_EQ(preview->frames.Get(), c.previewFrames) << c.selector << c.enabled;
    EXPECT_EQ(other->frames.Get(), c.otherFrames) << c.selector << c.enabled;
    EXPECT_EQ(plugin->calls.load(), 1);
    CComPtr<IKFrame> got;
    s->SourceFrameGetEx(&reader, 0, &got, static_cast<eFrameGetFlags>(0));
    EXPECT_EQ(got ? 1 : 0, c.readerFrames) << c.selector << c.enabled;
    // The pacing receiver "out" locks the preview's frames.
    if (c.previewFrames) {
      EXPECT_EQ(preview->Calls(Received::kFrame)[0].props.bLocked, 1);
    }
  }
}

// The file object's entry: with the delay buffer's live preview on, the
// preview channel is left to the delay buffer (selector 0).
TEST_F(Sender, FileSenderSendPreviewRule) {
  struct Case {
    const char16_t* enabled;
    const char16_t* live;
    int selector;
    int previewFrames;
  } cases[] = {{u"1", u"1", 1, 0}, {u"1", u"0", 0, 1}, {u"0", u"1", 1, 1}, {u"1", u"1", -1, 1}};
  for (auto& c : cases) {
    auto s = CSenderOwner::Make();
    s->Set(u"kdelay.enabled", c.enabled);
    s->Set(u"kdelay.live_preview", c.live);
    auto preview = CPreviewRecorder::Make();
    CComQIPtr<IKReceiver_I> direct(preview->GetUnknown());
    ASSERT_EQ(s->SenderChannelAddDirect(direct, CComBSTR(kPreviewChannelId), CComBSTR(u"rate_control=0"), nullptr),
              S_OK);
    EXPECT_EQ(s->FileSenderSend(s->GetUnknown(), CSenderOwner::Frame(1), c.selector, 0), S_OK);
    EXPECT_EQ(preview->frames.Get(), c.previewFrames);
  }
}

// Internal receiver < 0: the readers only.
TEST_F(Sender, InternalReceiverReadersOnly) {
  auto r = CRecorder::Make();
  ASSERT_EQ(Add(sender, r->GetUnknown(), u"c"), S_OK);
  LONGLONG reader = 0;
  sender->SourceFrameGetEx(&reader, 0, nullptr, static_cast<eFrameGetFlags>(0));
  EXPECT_EQ(sender->Send(1, 0, 1, -1), S_OK);
  EXPECT_EQ(r->frames.Get(), 0);
  CComPtr<IKFrame> got;
  EXPECT_EQ(sender->SourceFrameGetEx(&reader, 0, &got, static_cast<eFrameGetFlags>(0)), S_OK);
  EXPECT_EQ(sender->Send(0, 0, 1, 0), S_OK);
  EXPECT_EQ(sender->Sender_SendMedia(sender->GetUnknown(), nullptr, 1, 0), E_UNEXPECTED);
}

// The pacing decision by "rate_control" and the rate event.
TEST_F(Sender, RateControlModes) {
  struct Case {
    const char16_t* mode;
    bool pacingReceiver;
    bool live;
    const char16_t* stat;
  } cases[] = {
      {u"0", false, false, u"off"},         {u"0", true, false, u"off"},
      {u"1", false, false, u"clock"},       {u"1", true, false, u"clock_force"},
      {u"2", true, false, u"off"},          {u"3", false, false, u"clock"},
      {u"3", true, false, u"direct_out"},   {u"4", false, false, u"clock"},
      {u"4", true, false, u"direct_out"},   {u"3", false, true, u"live_in"},
      {u"5", false, false, u"clock"},
  };
  for (auto& c : cases) {
    auto s = CSenderOwner::Make(c.mode);
    s->Set(u"pull_mode.put_wait", u"0");  // bit 4 would wait for a pull reader
    auto r = CRecorder::Make();
    ASSERT_EQ(Add(s, r->GetUnknown(), u"c", c.pacingReceiver ? nullptr : u"rate_control=0"), S_OK);
    EXPECT_EQ(s->SenderRateEventIsSet(), c.pacingReceiver);
    EXPECT_EQ(s->Send(0, c.live ? eKFF_Live : 0), S_OK);
    EXPECT_EQ(s->Stat(u"rate_control"), std::u16string(c.stat)) << std::u16string(c.mode).size() << c.pacingReceiver;
    EXPECT_EQ(r->frames.Get(), 1);
  }
}

// "speed_up" sets the pacing clock's rate before each clock wait ("rate_correct");
// a text that does not parse gives 0 (real time).
TEST_F(Sender, SpeedUp) {
  struct Case {
    const char16_t* speed;
    double correct;
  } cases[] = {{u"2", 2.0}, {u"0.5", 0.5}, {u"fast", 0.0}};
  for (auto& c : cases) {
    auto s = CSenderOwner::Make(u"1");
    s->Set(u"speed_up", c.speed);
    ASSERT_EQ(s->Send(0), S_OK);
    EXPECT_EQ(s->Stat(u"rate_control"), u"clock");
    EXPECT_DOUBLE_EQ(XMLParse::NodeAttributeDoubleGet(s->StatisticsNodeGet().Get(), u"rate_correct", -1), c.correct);
    EXPECT_NE(s->Stat(u"rate_wait"), u"");
  }
}

// Mode 2 without a pacing receiver: the send waits until one connects, and
// an end of stream meanwhile ends it with E_ABORT.
TEST_F(Sender, DirectWaitEndsOnReceiverOrEnd) {
  sender->Set(u"rate_control", u"2");
  auto r = CRecorder::Make();
  {
    std::thread t([&] { EXPECT_EQ(sender->Send(0), S_OK); });
    while (sender->Stat(u"rate_control") != u"direct_wait") Sleep(1);
    ASSERT_EQ(Add(sender, r->GetUnknown(), u"c"), S_OK);
    t.join();
    EXPECT_EQ(r->frames.Get(), 1);
  }
  ASSERT_EQ(sender->SenderChannelRemove(CComBSTR(u"c")), S_OK);
  EXPECT_FALSE(sender->SenderRateEventIsSet());
  XMLParse::NodeAttributeRemove(sender->StatisticsNodeGet().Get(), u"rate_control");
  std::thread t([&] { EXPECT_EQ(sender->Send(1, eKFF_Break), E_ABORT); });
  while (sender->Stat(u"rate_control") != u"direct_wait") Sleep(1);
  sender->Sender_SendEnd(nullptr, 0, false);
  t.join();
}

// Ends and flushes towards the receivers.
TEST_F(Sender, EndsAndFlushes) {
  auto a = CRecorder::Make();
  auto b = CRecorder::Make();
  ASSERT_EQ(Add(sender, a->GetUnknown(), u"a"), S_OK);
  ASSERT_EQ(Add(sender, b->GetUnknown(), u"b"), S_OK);
  ASSERT_EQ(sender->Send(0), S_OK);
  ASSERT_EQ(sender->SenderChannelsFlush(), S_OK);
  EXPECT_EQ(a->flushes.Get(), 1);
  EXPECT_EQ(b->Calls(Received::kFlush).at(0).arg, 0);
  ASSERT_EQ(sender->Sender_SendEnd(sender->GetUnknown(), 0, false), S_OK);  // keeps the channels
  EXPECT_EQ(sender->Channels(), 2);
  EXPECT_EQ(a->Calls(Received::kEnd).at(0).arg, 0);
  ASSERT_EQ(sender->Sender_SendEnd(sender->GetUnknown(), 1, false), S_OK);  // disconnects
  EXPECT_EQ(sender->Channels(), 0);
  EXPECT_EQ(b->Calls(Received::kEnd).at(1).arg, 1);
  EXPECT_FALSE(sender->SenderRateEventIsSet());
  INT sent = -1;
  ASSERT_EQ(Add(sender, a->GetUnknown(), u"a", nullptr, &sent), S_OK);
  EXPECT_EQ(sent, 0);
  // With the object feeding its own packer, frames after an end are refused
  // until one carries Break.
  sender->Set(u"internal_receiver", u"1");
  EXPECT_EQ(sender->Send(5), S_FALSE);
  EXPECT_EQ(sender->Send(6, eKFF_Break), S_OK);
  EXPECT_EQ(sender->Send(7), S_OK);
}

// The destruction tells every receiver MediaEnd(id, object, 1).
TEST_F(Sender, TeardownEndsReceivers) {
  auto r = CRecorder::Make();
  {
    auto s = CSenderOwner::Make();
    ASSERT_EQ(Add(s, r->GetUnknown(), u"t"), S_OK);
    ASSERT_EQ(s->Send(0), S_OK);
  }
  ASSERT_EQ(r->ends.Get(), 1);
  EXPECT_EQ(r->Calls(Received::kEnd)[0].arg, 1);
}

// Name claims: numbered defaults, case-insensitive claims, slashes, and the
// old name kept when a new one cannot be had.
TEST_F(Sender, NameClaims) {
  auto first = CSenderOwner::Make();
  auto second = CSenderOwner::Make();
  CComBSTR n1, n2;
  ASSERT_EQ(first->SenderNameGet(&n1), S_OK);
  ASSERT_EQ(second->SenderNameGet(&n2), S_OK);
  EXPECT_EQ(std::u16string(n1.m_str).substr(0, 8), u"KObject-");
  EXPECT_NE(std::u16string(n1.m_str), std::u16string(n2.m_str));

  struct Case {
    CSenderOwner* who;
    const char16_t* asked;
    int exact;
    HRESULT result;
    const char16_t* name;  // the name afterwards
  } cases[] = {
      {first.p, u"Studio", 0, S_OK, u"Studio"},
      {second.p, u"studio", 0, S_OK, u"studio-001"},    // claims ignore case
      {second.p, u"STUDIO", 1, HRESULT_FROM_WIN32(ERROR_FILE_EXISTS), u"studio-001"},  // old name and claim kept
      {first.p, u"a/b", 1, S_OK, u"a/b"},
      {second.p, u"a\\b", 1, HRESULT_FROM_WIN32(ERROR_FILE_EXISTS), u"studio-001"},
      {second.p, u"studio-001", 1, S_OK, u"studio-001"},  // its own claim is replaced by the same name
  };
  for (auto& c : cases) {
    std::u16string asked;
    EXPECT_EQ(NameSet(c.who, c.asked, c.exact, &asked), c.result) << std::u16string(c.asked).size();
    CComBSTR now;
    c.who->SenderNameGet(&now);
    EXPECT_EQ(std::u16string(now.m_str), std::u16string(c.name));
    EXPECT_EQ(asked, std::u16string(SUCCEEDED(c.result) ? c.name : c.asked));
  }
  // The kept claim still holds: nobody else gets "studio-001".
  auto third = CSenderOwner::Make();
  EXPECT_EQ(NameSet(third, u"Studio-001", 1), HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
  EXPECT_EQ(third->SenderNameSet(nullptr, 1), E_INVALIDARG);
  // A freed name can be had again.
  first.Release();
  EXPECT_EQ(NameSet(third, u"a/b", 1), S_OK);
}

TEST(SenderNames, UniqueNamedEventModes) {
  struct Case {
    const char16_t* base;
    int mode;
    const char16_t* defaultBase;
    const char16_t* expect;
  } cases[] = {
      {u"", 1, u"auto-ch", u"auto-ch-000"}, {u"", 1, u"auto-ch", u"auto-ch-001"},
      {u"cam", 0, nullptr, u"cam"},         {u"cam", 0, nullptr, u"cam-001"},
      {u"Cam", -1, nullptr, nullptr},       {u"", 0, nullptr, u"KObject"},
  };
  std::vector<HANDLE> held;
  for (auto& c : cases) {
    CComBSTR name(c.base);
    HANDLE h = nullptr;
    const HRESULT hr = UniqueNamedEvent(name, c.mode, &h, c.defaultBase);
    if (!c.expect) {
      EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(std::u16string(name.m_str), std::u16string(c.base));
      continue;
    }
    ASSERT_EQ(hr, S_OK);
    held.push_back(h);
    EXPECT_EQ(std::u16string(name.m_str), std::u16string(c.expect));
  }
  for (HANDLE h : held) CloseHandle(h);
  EXPECT_EQ(NameClaimKernelName(u"A/b\\C"), u"a|b|c");
}

// The numbered search gives up once every number is taken.
TEST(SenderNames, NumberedSearchGivesUp) {
  std::vector<HANDLE> held;
  held.reserve(kUniqueNameTries);
  for (int i = 0; i < kUniqueNameTries; ++i) {  // every number taken, each claimed exactly
    char digits[16];
    std::snprintf(digits, sizeof digits, "-%03d", i);
    std::u16string text = u"full-house";
    for (const char* d = digits; *d; ++d) text += static_cast<char16_t>(*d);
    CComBSTR name(text.c_str());
    HANDLE h = nullptr;
    ASSERT_EQ(UniqueNamedEvent(name, -1, &h), S_OK) << i;
    held.push_back(h);
  }
  CComBSTR name(u"full-house");
  HANDLE h = nullptr;
  EXPECT_EQ(UniqueNamedEvent(name, 1, &h), HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(std::u16string(name.m_str), u"full-house");
  // One number freed: the search finds it.
  CloseHandle(held[4321]);
  held[4321] = nullptr;
  ASSERT_EQ(UniqueNamedEvent(name, 1, &h), S_OK);
  EXPECT_EQ(std::u16string(name.m_str), u"full-house-4321");
  held[4321] = h;
  for (HANDLE one : held) CloseHandle(one);
}

// Sends while channels come and go (the thread sanitizer run).
TEST_F(Sender, SendsWhileChannelsChange) {
  // Channel "x" alternates between r[0] and r[1], "y" between r[2] and r[3]:
  // no receiver is on two channels at once.
  CComPtr<CComObject<CRecorder>> r[4] = {CRecorder::Make(), CRecorder::Make(), CRecorder::Make(), CRecorder::Make()};
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 0; i < 200; ++i) {
      const bool x = (i & 2) != 0;
      Add(sender, r[(x ? 0 : 2) + (i & 1)]->GetUnknown(), x ? u"x" : u"y");
      if (i % 5 == 0) sender->SenderChannelRemove(CComBSTR(u"x"));
    }
    stop = true;
  });
  int n = 0;
  while (!stop) ASSERT_EQ(sender->Send(n++), S_OK);
  changer.join();
  ASSERT_EQ(sender->Send(n++), S_OK);
  // Each receiver got frames in order, none twice.
  for (auto& one : r) {
    int last = -1;
    for (auto& c : one->Calls(Received::kFrame)) {
      EXPECT_GT(c.number, last);
      last = c.number;
    }
  }
}

// A receiver blocked in MediaReceive while the sender is torn down: the
// channel's end waits for it.
TEST_F(Sender, StopWhileReceiverBlocks) {
  auto r = CRecorder::Make();
  r->block = true;
  auto s = CSenderOwner::Make();
  ASSERT_EQ(Add(s, r->GetUnknown(), u"c"), S_OK);
  std::thread t([&] { EXPECT_EQ(s->Send(0), S_OK); });
  ASSERT_TRUE(r->entered.WaitFor(1));
  std::thread ender([&] { s->Sender_SendEnd(s->GetUnknown(), 1, true); });
  r->gate.Open();
  t.join();
  ender.join();
  EXPECT_EQ(s->Channels(), 0);
  EXPECT_EQ(r->frames.Get(), 1);
}

}  // namespace
