// The receiver part and the sender list on frames of the runtime module:
// channels added by object and by name, refused senders, transitions, push
// results, the pull input with its gaps, and two objects end to end (A's
// sender into B's receiver).
#include <gtest/gtest.h>

#include <thread>

#include "sinktest.h"

using namespace ttest;

namespace {

using Send = CComPtr<CComObject<CSenderOwner>>;

using Sink = CComPtr<CComObject<CSink>>;

std::u16string AddChannel(const Sink& sink, IUnknown* sender, const char16_t* id, const char16_t* params,
                          HRESULT* hr) {
  BSTR io = id ? SysAllocString(id) : nullptr;
  *hr = sink->ReceiverChannelAdd(sender, &io, params ? CComBSTR(params) : CComBSTR());
  std::u16string out = io ? io : u"";
  SysFreeString(io);
  return out;
}

class Receiver : public ::testing::Test {
 protected:
  void SetUp() override {
    ComEnter();
    ASSERT_NE(KXFactoryGet(), nullptr);
    sink = Sink(CSink::Make());
  }
  Sink sink;
};

TEST_F(Receiver, AddRefusedAndGeneratedIds) {
  Send a = CSenderOwner::Make(), b = CSenderOwner::Make();
  HRESULT hr = S_OK;
  auto plain = CRecorder::Make();  // neither IKSender_I nor IKSource
  AddChannel(sink, plain->GetUnknown(), nullptr, nullptr, &hr);
  EXPECT_EQ(hr, E_NOINTERFACE);
  AddChannel(sink, sink->GetUnknown(), nullptr, nullptr, &hr);
  EXPECT_EQ(hr, E_NOINTERFACE);  // the sink is no sender at all

  EXPECT_EQ(AddChannel(sink, a->GetUnknown(), nullptr, nullptr, &hr), u"auto-ch-000");
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(AddChannel(sink, b->GetUnknown(), u"", nullptr, &hr), u"auto-ch-001");
  AddChannel(sink, a->GetUnknown(), u"other", nullptr, &hr);
  EXPECT_EQ(hr, VFW_E_ALREADY_CONNECTED);
  sink->PropsSet(CComBSTR(u"multiple-senders"), CComBSTR(u"1"));
  EXPECT_EQ(AddChannel(sink, a->GetUnknown(), u"other", nullptr, &hr), u"other");
  EXPECT_EQ(hr, S_OK);
  INT count = 0;
  sink->ReceiverChannelGetCount(&count);
  EXPECT_EQ(count, 3);
  // The sender sees the sink as a channel under the same id.
  INT senderChannels = 0;
  a->SenderChannelGetCount(&senderChannels);
  EXPECT_EQ(senderChannels, 2);
  CComBSTR id, name, trans, params;
  ASSERT_EQ(sink->ReceiverChannelGetByIndex(0, &id, &name, &trans, &params), S_OK);
  CComBSTR aName;
  a->SenderNameGet(&aName);
  EXPECT_EQ(std::u16string(name.m_str), std::u16string(aName.m_str));
  EXPECT_EQ(trans.m_str, nullptr);
  EXPECT_EQ(sink->ReceiverChannelGetByIndex(3, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);

  EXPECT_EQ(sink->ReceiverChannelRemove(CComBSTR(u"")), E_NOTIMPL);
  EXPECT_EQ(sink->ReceiverChannelRemove(CComBSTR(u"none")), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(sink->ReceiverChannelRemove(CComBSTR(u"other")), S_OK);
  a->SenderChannelGetCount(&senderChannels);
  EXPECT_EQ(senderChannels, 1);  // the sender was told
}

// A's sender into B's receiver: numbered pictures arrive once, in order,
// with Break on the first; push results for strangers.
TEST_F(Receiver, EndToEndAndPushResults) {
  Send a = CSenderOwner::Make();
  HRESULT hr = S_OK;
  const std::u16string id = AddChannel(sink, a->GetUnknown(), u"in", nullptr, &hr);
  ASSERT_EQ(hr, S_OK);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(a->Send(i), S_OK);
  auto got = sink->Got_();
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(got[i].number, i);
    EXPECT_EQ(got[i].channel, u"in");
    EXPECT_EQ(got[i].flags & 1, i == 0 ? 1 : 0);
  }
  Send stranger = CSenderOwner::Make();
  auto f = MakeFrame(K_AV_PROPS{}, 0, 1, 0, 0);
  struct Case {
    const char16_t* channel;
    IUnknown* sender;
    HRESULT result;
  } cases[] = {
      {u"in", stranger->GetUnknown(), HRESULT_FROM_WIN32(ERROR_FILE_EXISTS)},
      {u"nope", a->GetUnknown(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {u"in", sink->GetUnknown(), E_NOINTERFACE},
      {nullptr, a->GetUnknown(), E_INVALIDARG},
  };
  for (auto& c : cases) {
    CComBSTR ch(c.channel);
    EXPECT_EQ(sink->MediaReceive(ch, c.sender, f), c.result);
    EXPECT_EQ(sink->MediaFlush(ch, c.sender, TRUE), c.result);
  }
  EXPECT_EQ(sink->MediaReceive(CComBSTR(u"in"), a->GetUnknown(), nullptr), E_INVALIDARG);
  // A flush and an end from the sender reach the sink's packer.
  a->SenderChannelsFlush();
  EXPECT_EQ(sink->flushes.Get(), 1);
  a->Sender_SendEnd(a->GetUnknown(), 0, true);
  EXPECT_EQ(sink->ends.Get(), 1);
  // A client's frame goes in through ReceiverPutFrame, made local.
  CComQIPtr<IKFrame> pf(f);
  EXPECT_EQ(sink->ReceiverPutFrame(CComBSTR(u"any"), pf), S_OK);
  EXPECT_EQ(sink->ReceiverPutFrame(CComBSTR(u"any"), nullptr), E_INVALIDARG);
  EXPECT_EQ(sink->ReceiverPutEOS(CComBSTR(u"any"), 1), S_OK);
  EXPECT_EQ(sink->ends.Get(), 1);
  EXPECT_EQ(sink->ReceiverPutEOS(CComBSTR(u"any"), 0), S_OK);
  EXPECT_EQ(sink->ends.Get(), 2);
}

// A connection with a transition keeps the old sender until it ends.
TEST_F(Receiver, Transition) {
  Send oldS = CSenderOwner::Make(), newS = CSenderOwner::Make();
  HRESULT hr = S_OK;
  AddChannel(sink, oldS->GetUnknown(), u"ch", nullptr, &hr);
  ASSERT_EQ(hr, S_OK);
  AddChannel(sink, newS->GetUnknown(), u"ch", u"transition_time=500 transition-type=mix", &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(oldS->Send(1), S_OK);
  EXPECT_EQ(newS->Send(2), S_OK);
  EXPECT_EQ(sink->frames.Get(), 2);
  CComBSTR name, trans;
  ASSERT_EQ(sink->ReceiverChannelGetByIndex(0, nullptr, &name, &trans, nullptr), S_OK);
  EXPECT_NE(trans.m_str, nullptr);
  // The old sender's end lets it go alone.
  auto f = MakeFrame(K_AV_PROPS{}, 0, 1, 0, 0);
  EXPECT_EQ(sink->MediaEnd(CComBSTR(u"ch"), oldS->GetUnknown(), 1), S_OK);
  EXPECT_EQ(sink->MediaReceive(CComBSTR(u"ch"), oldS->GetUnknown(), f), HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
  EXPECT_EQ(newS->Send(3), S_OK);
  EXPECT_EQ(sink->frames.Get(), 3);
  // Without a transition the old sender is told to go at once.
  Send third = CSenderOwner::Make();
  AddChannel(sink, third->GetUnknown(), u"ch", nullptr, &hr);
  ASSERT_EQ(hr, S_OK);
  INT n = -1;
  newS->SenderChannelGetCount(&n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(sink->MediaReceive(CComBSTR(u"ch"), newS->GetUnknown(), f), HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
}

// Published senders are listed (never the sink itself), found by name with
// a trailing slash, and connected by name.
TEST_F(Receiver, SenderListAndAddByName) {
  Send cam = CSenderOwner::Make(u"0", u"listed-cam");
  Send hidden = CSenderOwner::Make(u"0", u"hidden-cam");
  ASSERT_EQ(cam->SenderExternalAccessSet(1), S_OK);
  ASSERT_EQ(cam->SenderExternalAccessSet(1), S_OK);  // again: one entry, the first revoked
  INT count = 0;
  ASSERT_EQ(sink->SendersGetCount(&count), S_OK);
  EXPECT_EQ(count, 1);
  CComBSTR name;
  K_VID_PROPS v{};
  EXPECT_EQ(sink->SendersGetByIndex(0, &name, &v, nullptr), E_NOTIMPL);  // a plain sender has no format
  EXPECT_EQ(std::u16string(name.m_str), u"listed-cam");
  EXPECT_EQ(sink->SendersGetByIndex(1, nullptr, nullptr, nullptr), E_INVALIDARG);
  CComPtr<IUnknown> found;
  EXPECT_EQ(sink->SendersGet(CComBSTR(u"LISTED-CAM/"), &found), S_OK);
  EXPECT_TRUE(ComObjectsEqual(found, cam->GetUnknown()));
  EXPECT_EQ(sink->SendersGet(CComBSTR(u"hidden-cam"), nullptr), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(sink->SendersGet(CComBSTR(u""), nullptr), E_INVALIDARG);
  // Another prefix sees nothing.
  Sink other = Sink(CSink::Make());
  other->PropsSet(CComBSTR(u"external_access.prefix"), CComBSTR(u"studio2_"));
  EXPECT_EQ(other->SendersGetCount(&count), S_FALSE);

  BSTR io = nullptr;
  ASSERT_EQ(sink->ReceiverChannelAddByName(CComBSTR(u"listed-cam"), &io, nullptr), S_OK);
  SysFreeString(io);
  EXPECT_EQ(cam->Send(0), S_OK);
  EXPECT_EQ(sink->frames.Get(), 1);
  // An empty name stands for the first listed sender: the camera, which is
  // connected already.
  EXPECT_EQ(sink->ReceiverChannelAddByName(CComBSTR(u""), nullptr, nullptr), VFW_E_ALREADY_CONNECTED);
  INT channels = 0;
  sink->ReceiverChannelGetCount(&channels);
  EXPECT_EQ(channels, 1);
  ASSERT_EQ(cam->SenderExternalAccessSet(0), S_OK);
  EXPECT_EQ(sink->SendersGetCount(&count), S_FALSE);
  EXPECT_EQ(sink->ReceiverChannelAddByName(CComBSTR(u"listed-cam"), nullptr, nullptr),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // With nobody listed, an empty or null name is a bad index; nothing changes.
  EXPECT_EQ(sink->ReceiverChannelAddByName(CComBSTR(u""), nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(sink->ReceiverChannelAddByName(nullptr, nullptr, nullptr), E_INVALIDARG);
  sink->ReceiverChannelGetCount(&channels);
  EXPECT_EQ(channels, 1);
}

// Which published objects a receiving object lists: those under its own
// "external_access.prefix", never itself, and objects that are no frame
// source only when "senders.enum_only_sources" is off.
TEST_F(Receiver, SenderListByPrefixAndKind) {
  struct Case {
    const char16_t* senderPrefix;
    const char16_t* sinkPrefix;
    bool source;                // a sender, or a named object that is none
    const char16_t* onlySources;  // null: not set (true)
    bool listed;
  } cases[] = {
      {u"", u"", true, nullptr, true},
      {u"studio3_", u"studio3_", true, nullptr, true},
      {u"studio3_", u"", true, nullptr, false},
      {u"", u"studio3_", true, nullptr, false},
      {u"", u"", false, nullptr, false},
      {u"", u"", false, u"0", true},
      {u"", u"", false, u"1", false},
  };
  int n = 0;
  for (auto& c : cases) {
    const std::u16string name = u"kind-" + std::u16string(1, static_cast<char16_t>(u'a' + n++));
    Send sender = CSenderOwner::Make(u"0", name.c_str());
    Sink plain = Sink(CSink::Make());  // named, but no frame source
    plain->PropsSet(CComBSTR(u"object_name"), CComBSTR(name.c_str()));
    IUnknown* published = c.source ? sender->GetUnknown() : plain->GetUnknown();
    DWORD cookie = 0;
    ASSERT_EQ(RunningObjectRegister(SenderPublishedName(c.senderPrefix, published).c_str(), published, &cookie,
                                    ROTFLAGS_REGISTRATIONKEEPSALIVE),
              S_OK);
    Sink lister = Sink(CSink::Make());
    lister->PropsSet(CComBSTR(u"external_access.prefix"), CComBSTR(c.sinkPrefix));
    if (c.onlySources) lister->PropsSet(CComBSTR(u"senders.enum_only_sources"), CComBSTR(c.onlySources));
    INT count = -1;
    EXPECT_EQ(lister->SendersGetCount(&count), c.listed ? S_OK : S_FALSE) << n;
    EXPECT_EQ(count, c.listed ? 1 : 0) << n;
    EXPECT_EQ(lister->SendersGet(CComBSTR(name.c_str()), nullptr),
              c.listed ? S_OK : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
        << n;
    // Published itself, the lister leaves itself out.
    DWORD own = 0;
    lister->PropsSet(CComBSTR(u"object_name"), CComBSTR(u"the-lister"));
    ASSERT_EQ(RunningObjectRegister(SenderPublishedName(c.sinkPrefix, lister->GetUnknown()).c_str(),
                                    lister->GetUnknown(), &own, ROTFLAGS_REGISTRATIONKEEPSALIVE),
              S_OK);
    EXPECT_EQ(lister->SendersGet(CComBSTR(u"the-lister"), nullptr), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) << n;
    RunningObjectRevoke(own);
    RunningObjectRevoke(cookie);
  }
}

// A pulled sender: the pull thread takes its frames under its object name,
// marking the first frame after a gap; a stop removes its reader.
TEST_F(Receiver, PullInput) {
  Send src = CSenderOwner::Make(u"0", u"pulled");
  src->PropsSet(CComBSTR(u"object_name"), CComBSTR(u"pulled-object"));
  sink->PropsSet(CComBSTR(u"pull_mode"), CComBSTR(u"1"));
  HRESULT hr = S_OK;
  EXPECT_EQ(AddChannel(sink, src->GetUnknown(), u"kept", nullptr, &hr), u"kept");  // id left as it was
  ASSERT_EQ(hr, S_OK);
  INT count = -1;
  sink->ReceiverChannelGetCount(&count);
  EXPECT_EQ(count, 0);
  while (src->SourceReaderCount() == 0) Sleep(1);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(src->Send(i), S_OK);
  ASSERT_TRUE(sink->frames.WaitFor(3));
  // A gap: the source is flushed; the next frame carries Break again.
  src->SenderChannelsFlush();
  ASSERT_EQ(src->Send(3, eKFF_Break), S_OK);
  ASSERT_EQ(src->Send(4), S_OK);
  ASSERT_TRUE(sink->frames.WaitFor(5));
  auto got = sink->Got_();
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got[0].channel, u"pulled-object");
  EXPECT_EQ(got[0].flags & 1, 1);
  EXPECT_EQ(got[1].flags & 1, 0);
  EXPECT_EQ(got[3].number, 3);
  EXPECT_EQ(got[3].flags & 1, 1);
  EXPECT_EQ(got[4].flags & 1, 0);
  EXPECT_EQ(sink->ReceiverChannelRemove(CComBSTR(u"")), E_NOTIMPL);  // still stops the pull input
  EXPECT_EQ(src->SourceReaderCount(), 0);
}

// A stop while the pull thread is inside the owner's intake waits for it:
// the thread is never cut off, the frame it carries is taken whole, and
// the source's reader goes with the stop.
TEST_F(Receiver, PullStopWhileIntakeBlocks) {
  Send src = CSenderOwner::Make(u"0", u"blocked-src");
  sink->PropsSet(CComBSTR(u"pull_mode"), CComBSTR(u"1"));
  HRESULT hr = S_OK;
  AddChannel(sink, src->GetUnknown(), u"p", nullptr, &hr);
  ASSERT_EQ(hr, S_OK);
  while (src->SourceReaderCount() == 0) Sleep(1);
  sink->block = true;
  ASSERT_EQ(src->Send(0), S_OK);
  ASSERT_TRUE(sink->entered.WaitFor(1));
  std::thread stopper([&] { sink->ReceiverPull().PullStop(); });
  // The stop has cleared the run flag and waits for the thread.
  while (sink->ReceiverPull().ThreadStateGet() == 1) Sleep(1);
  EXPECT_EQ(sink->ReceiverPull().ThreadStateGet(), 2);
  EXPECT_EQ(sink->frames.Get(), 0);
  sink->gate.Open();
  stopper.join();
  EXPECT_EQ(sink->ReceiverPull().ThreadStateGet(), 0);
  EXPECT_EQ(sink->frames.Get(), 1);
  EXPECT_EQ(src->SourceReaderCount(), 0);
}

// A source that fails every get once it is "closed" (as one in a process
// that went away).
class ATL_NO_VTABLE CClosable : public CSenderOwner {
 public:
  std::atomic<bool> closed{false};
  STDMETHOD(SourceFrameGetEx)(LONGLONG* id, LONGLONG wait, IKFrame** frame, eFrameGetFlags flags) override {
    if (closed) return RPC_E_DISCONNECTED;
    return CSenderOwner::SourceFrameGetEx(id, wait, frame, flags);
  }
};

// A pulled source that is lost is dropped and found again by its name
// (through the runtime object's sender list) when a new one publishes it.
TEST_F(Receiver, PullFindsLostSourceAgain) {
  CComObject<CClosable>* raw = nullptr;
  CComObject<CClosable>::CreateInstance(&raw);
  CComPtr<CComObject<CClosable>> first(raw);
  first->PropsSet(CComBSTR(u"rate_control"), CComBSTR(u"0"));
  ASSERT_EQ(first->SenderNameRegister(u"lost-cam", true), S_OK);
  ASSERT_EQ(first->SenderExternalAccessSet(1), S_OK);
  sink->PropsSet(CComBSTR(u"pull_mode"), CComBSTR(u"1"));
  ASSERT_EQ(sink->ReceiverChannelAddByName(CComBSTR(u"lost-cam"), nullptr, nullptr), S_OK);
  while (first->SourceReaderCount() == 0) Sleep(1);
  ASSERT_EQ(first->Send(0), S_OK);
  ASSERT_TRUE(sink->frames.WaitFor(1));

  first->closed = true;
  first->SenderExternalAccessSet(0);
  ASSERT_EQ(first->SenderNameRegister(u"retired-cam", true), S_OK);  // frees "lost-cam"
  Send second = CSenderOwner::Make(u"0", u"lost-cam");
  ASSERT_EQ(second->SenderExternalAccessSet(1), S_OK);
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    for (int i = 1000; !stop; ++i) {
      second->Send(i);
      Sleep(5);
    }
  });
  bool arrived = false;
  for (int tries = 0; tries < 2000 && !arrived; ++tries) {
    for (auto& g : sink->Got_())
      if (g.number >= 1000) arrived = true;
    if (!arrived) Sleep(5);
  }
  stop = true;
  producer.join();
  ASSERT_TRUE(arrived);
  for (auto& g : sink->Got_())
    if (g.number >= 1000) {
      EXPECT_EQ(g.flags & 1, 1);  // the first frame after the gap is a break
      break;
    }
  sink->ReceiverPull().PullStop();
  second->SenderExternalAccessSet(0);
}

// Senders pushing while the receiver's channels are removed and re-added.
TEST_F(Receiver, PushWhileChannelsChange) {
  Send a = CSenderOwner::Make();
  HRESULT hr = S_OK;
  AddChannel(sink, a->GetUnknown(), u"c", nullptr, &hr);
  ASSERT_EQ(hr, S_OK);
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    for (int i = 0; !stop; ++i) a->Send(i);
  });
  for (int i = 0; i < 50; ++i) {
    sink->ReceiverChannelRemove(CComBSTR(u"c"));
    AddChannel(sink, a->GetUnknown(), u"c", nullptr, &hr);
  }
  stop = true;
  pusher.join();
  int last = -1;
  for (auto& g : sink->Got_()) {
    EXPECT_GT(g.number, last);
    last = g.number;
  }
}

}  // namespace
