// File chains over the media fixtures: the table path by (file, decode
// node) with the outputs it finds and what it writes back, the automatic
// path and the fall-back to it, the ASF path, a chain opened into the sink
// filter (stand-in pins) and played to its end, and start, stop and seek
// racing on one graph.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dshow.h>
#include <evcode.h>
#include <proptree/nodepath.h>
#include <proptree/xmltext.h>

#include "directshow/decodeparser.h"
#include "directshow/filechain.h"
#include "directshow/graphutil.h"
#include "directshow/pinsel.h"
#include "mediacheck.h"
#include "standin.h"
#include "testsupport.h"

namespace {

using caldre::test::MediaFile;
using XMLParse::XMLNodePtr;

struct ComApartment {
  ComApartment() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComApartment() { CoUninitialize(); }
};

std::u16string W(const std::string& s) { return caldre::Utf8ToUtf16(s); }

GUID FirstMajor(IPin* pin) {
  CMediaTypeList types;
  if (!pin || PinMediaTypesGet(pin, types) != S_OK) return GUID_NULL;
  return types.At(0)->majortype;
}

std::vector<std::u16string> FilterNames(IFilterGraph* graph) {
  FilterList filters;
  ListGraphFilters(graph, filters);
  std::vector<std::u16string> names;
  for (auto& f : filters) {
    FILTER_INFO info{};
    f->QueryFilterInfo(&info);
    if (info.pGraph) info.pGraph->Release();
    names.push_back(info.achName);
  }
  return names;
}

bool Has(const std::vector<std::u16string>& names, const std::u16string& name) {
  for (auto& n : names)
    if (n == name) return true;
  return false;
}

class FileChains : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static ComApartment com;
    StandInPinsInstall();
    ASSERT_TRUE(SUCCEEDED(DecodeParser().Update(false, u"Software\\Caldre\\DirectShowTest")));
  }
  XMLNodePtr Node(const char16_t* attributes) {
    XMLNodePtr node(u"decode", nullptr, nullptr);
    XMLParse::NodeAttributesParse(node.Get(), attributes, nullptr, false, eKUT_Update, true);
    return node;
  }
};

TEST_F(FileChains, TablePathByFileAndDecodeNode) {
  struct Case {
    const char* file;
    const char16_t* decode;
    HRESULT result;
    bool video;
    size_t audio;
    int videoTracks, audioTracks;
    const char16_t* kept;  // a filter the path leaves in the graph
  } cases[] = {
      {"tone.wav", u"file-type='WAV' splitter='Wave Parser'", S_OK, false, 1, 0, 1, u"Wave Parser"},
      {"mpeg4.avi", u"file-type='AVI' splitter='AVI Splitter' videodecoder='AVI Decompressor'", S_OK, true, 1, 1, 1,
       u"AVI Decompressor"},
      // "dvsd" finds the FOURCC list of the AVI entry's attribute
      {"dv.avi", u"file-type='AVI' splitter='AVI Splitter' videodecoder='nothing here' dvsd='DV Video Decoder'", S_OK,
       true, 1, 1, 1, u"DV Video Decoder"},
      // an empty decoder list: the system renders, the first filter stays
      {"ps.mpg", u"file-type='MPEG-PS' splitter='MPEG-2 Demultiplexer'", S_OK, true, 1, 1, 1, nullptr},
      // a splitter that reads the file itself replaces the source
      {"h264.mp4", u"file-type='MP4' splitter='Caldre Media Splitter' audiodecoder='Caldre Audio Decoder'", S_OK,
       true, 1, 1, 1, u"Caldre Audio Decoder"},
      {"tone.mp3", u"file-type='MP3' splitter='MPEG-I Stream Splitter' audiodecoder='MPEG Audio Decoder'", S_OK,
       false, 1, 0, 1, u"MPEG Audio Decoder"},
      // audio-track -1 decodes every stream, in stream order
      {"two.ts", u"file-type='X' splitter='MPEG-2 Demultiplexer' audiodecoder='MPEG Audio Decoder' audio-track='-1'",
       S_OK, true, 2, 2, 2, nullptr},
      {"two.ts", u"file-type='X' splitter='MPEG-2 Demultiplexer' audiodecoder='MPEG Audio Decoder' video-track='7'",
       S_OK, true, 1, 2, 2, nullptr},
      {"mpeg4.avi", u"file-type='AVI'", E_NOTIMPL, false, 0, 0, 0, nullptr},
      {"mpeg4.avi", u"splitter='AVI Splitter'", E_NOTIMPL, false, 0, 0, 0, nullptr},
      // no splitter could be made: the exhausted list's E_FAIL
      {"missing.avi", u"file-type='AVI' splitter='No Such Splitter'", E_FAIL, false, 0, 0, 0, nullptr},
      // the source could not read it, the splitter made is no file source
      {"missing.avi", u"file-type='AVI' splitter='AVI Splitter'", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), false, 0,
       0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + caldre::Utf16ToUtf8(c.decode));
    XMLNodePtr node = Node(c.decode);
    CKFileChain chain;
    chain.DecodeNodeSet(node);
    const std::u16string file = W(MediaFile(c.file));
    const HRESULT hr = chain.CreateFileChain_new(file.c_str());
    EXPECT_EQ(hr, c.result);
    if (FAILED(hr)) {
      chain.GraphChainClose();
      continue;
    }
    EXPECT_EQ(chain.VideoOutput() != nullptr, c.video);
    if (c.video) {
      EXPECT_EQ(FirstMajor(chain.VideoOutput()), MEDIATYPE_Video);
    }
    ASSERT_EQ(chain.AudioOutputs().size(), c.audio);
    for (auto& pin : chain.AudioOutputs()) EXPECT_EQ(FirstMajor(pin), MEDIATYPE_Audio);
    EXPECT_EQ(XMLParse::NodeAttributeIntGet(node.Get(), u"video-tracks", -1), c.videoTracks);
    EXPECT_EQ(XMLParse::NodeAttributeIntGet(node.Get(), u"audio-tracks", -1), c.audioTracks);
    const auto names = FilterNames(chain.Graph());
    if (c.kept) {
      EXPECT_TRUE(Has(names, c.kept));
    }
    EXPECT_FALSE(Has(names, u"Null Renderer"));
    chain.GraphChainClose();
    EXPECT_EQ(chain.Graph(), nullptr);
  }
}

// A chain's branch leaves the graph with everything upstream of it that the
// other branch does not use; without a second filter the whole upstream
// chain goes.
TEST_F(FileChains, RemoveUnsharedKeepsWhatTheOtherBranchUses) {
  for (bool withSecond : {true, false}) {
    SCOPED_TRACE(withSecond);
    CComPtr<IGraphBuilder> graph;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_ALL, __uuidof(IGraphBuilder),
                               reinterpret_cast<void**>(&graph)),
              S_OK);
    ASSERT_TRUE(SUCCEEDED(graph->RenderFile(CComBSTR(W(MediaFile("mpeg4.avi")).c_str()), nullptr)));
    FilterList renderers;
    ASSERT_EQ(GetEdgeFilters(graph, PINDIR_INPUT, renderers), S_OK);
    ASSERT_EQ(renderers.size(), 2u);  // video and audio
    FilterList first{renderers[0]}, second{renderers[1]}, before;
    CollectUpstreamFilters(renderers[0], first);
    CollectUpstreamFilters(renderers[1], second);
    ListGraphFilters(graph, before);
    FilterChainRemoveUnshared(graph, nullptr, renderers[1]);  // no first: nothing
    FilterList after;
    ListGraphFilters(graph, after);
    EXPECT_EQ(after.size(), before.size());

    FilterChainRemoveUnshared(graph, renderers[0], withSecond ? renderers[1].p : nullptr);
    after.clear();
    ListGraphFilters(graph, after);
    for (auto& f : before) {
      const bool shouldStay = !FilterListContains(first, f) || (withSecond && FilterListContains(second, f));
      EXPECT_EQ(FilterListContains(after, f), shouldStay);
    }
    EXPECT_LT(after.size(), before.size());
    if (withSecond) EXPECT_EQ(after.size(), second.size());  // the source and splitter stay, shared
    for (auto& f : after) graph->RemoveFilter(f);
  }
}

TEST_F(FileChains, TransportStreamChoiceByPinNames) {
  struct Case {
    const char16_t* extra;
    int videoProgram;  // the program of the chosen video pin
  } cases[] = {{u"", 1}, {u"video-track='1'", 2}, {u"program='Pr 2'", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(caldre::Utf16ToUtf8(c.extra));
    XMLNodePtr node = Node((std::u16string(u"file-type='MPEG-TS' splitter='MPEG-2 Demultiplexer' "
                                           u"audiodecoder='MPEG Audio Decoder' ") +
                            c.extra)
                               .c_str());
    CKFileChain chain;
    chain.DecodeNodeSet(node);
    const std::u16string file = W(MediaFile("two.ts"));
    ASSERT_EQ(chain.CreateFileChain_new(file.c_str()), S_OK);
    const std::u16string pmt = XMLParse::NodeAttributeStringGet(node.Get(), u"pmt");
    EXPECT_NE(pmt.find(u"PID 0x"), std::u16string::npos);
    EXPECT_NE(pmt.find(u"|"), std::u16string::npos);
    // The decoder after the chosen video pin: its upstream pin names the program.
    ASSERT_TRUE(chain.VideoOutput());
    PIN_INFO info{};
    chain.VideoOutput()->QueryPinInfo(&info);
    CComPtr<IBaseFilter> decoder;
    decoder.Attach(info.pFilter);
    CPinSelStd in(PINDIR_INPUT, true);
    ASSERT_EQ(in.Select(decoder), S_OK);
    CComPtr<IPin> peer;
    in.At(0)->ConnectedTo(&peer);
    PIN_INFO peerInfo{};
    peer->QueryPinInfo(&peerInfo);
    peerInfo.pFilter->Release();
    WCHAR wanted[16];
    swprintf(wanted, 16, u"Pr %d", c.videoProgram);
    EXPECT_NE(std::u16string(peerInfo.achName).find(wanted), std::u16string::npos)
        << caldre::Utf16ToUtf8(peerInfo.achName);
    ASSERT_EQ(chain.AudioOutputs().size(), 1u);
    chain.GraphChainClose();
  }
}

TEST_F(FileChains, AutomaticPathAndFallBack) {
  // Rendered by the graph: the renderers are cut off.
  for (const char* file : {"h264.mp4", "raw.dv", "mpeg4.avi", "tone.wav"}) {
    SCOPED_TRACE(file);
    CKFileChain chain;
    chain.DecodeNodeSet(Node(u"file-type='X'"));
    const std::u16string name = W(MediaFile(file));
    ASSERT_EQ(chain.CreateFileChain_auto(name.c_str()), S_OK);
    EXPECT_TRUE(chain.VideoOutput() || !chain.AudioOutputs().empty());
    const auto names = FilterNames(chain.Graph());
    EXPECT_FALSE(Has(names, u"Null Renderer"));
    EXPECT_FALSE(Has(names, u"Video Renderer"));
    EXPECT_FALSE(Has(names, u"Default DirectSound Device"));
    chain.GraphChainClose();
  }
  // Broken or missing files: a failure, nothing left.
  for (const char* file : {"text.mp4", "empty.mov", "missing.mp4"}) {
    SCOPED_TRACE(file);
    CKFileChain chain;
    chain.DecodeNodeSet(Node(u"file-type='X'"));
    const std::u16string name = W(MediaFile(file));
    EXPECT_TRUE(FAILED(chain.CreateFileChain_auto(name.c_str())));
    chain.GraphChainClose();
    EXPECT_EQ(chain.Graph(), nullptr);
  }
}

TEST_F(FileChains, AsfPath) {
  struct Case {
    const char* file;
    const char16_t* decode;
    bool video;
  } cases[] = {
      {"wmv.asf", u"file-type='ASF-Int'", true},
      {"pcm.asf", u"file-type='ASF'", true},
      {"mp2.asf", u"file-type='ASF'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    CKFileChain chain;
    chain.DecodeNodeSet(Node(c.decode));
    const std::u16string name = W(MediaFile(c.file));
    ASSERT_EQ(chain.CreateFileChain_new(name.c_str()), S_OK);
    EXPECT_EQ(chain.VideoOutput() != nullptr, c.video);
    EXPECT_EQ(chain.AudioOutputs().size(), 1u);
    EXPECT_TRUE(Has(FilterNames(chain.Graph()), u"WM ASF Reader"));
    chain.GraphChainClose();
  }
}

class CEndReceiver : public CThreadEventReceiver {
 public:
  void OnGraphEventFreed(LONG code, LONG_PTR, LONG_PTR) override {
    std::lock_guard<std::mutex> g(lock);
    codes.push_back(code);
    wake.notify_all();
  }
  bool WaitFor(LONG code) {
    std::unique_lock<std::mutex> g(lock);
    return wake.wait_for(g, std::chrono::seconds(60), [&] {
      for (LONG c : codes)
        if (c == code) return true;
      return false;
    });
  }
  std::mutex lock;
  std::condition_variable wake;
  std::vector<LONG> codes;
};

TEST_F(FileChains, OpenedIntoTheSinkAndPlayedToTheEnd) {
  struct Case {
    const char* file;
    const char16_t* decode;
  } cases[] = {
      {"mpeg4.avi", u"file-type='AVI' splitter='AVI Splitter' videodecoder='AVI Decompressor' register-graph='true'"},
      {"raw.dv", u"file-type='QT' splitter='Korvane QT Source' videodecoder='Korvane DVCPRO-HD Video Decoder'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    CKFileChain chain;
    XMLNodePtr node = Node(c.decode);
    chain.DecodeNodeSet(node);
    chain.FileNameSet(W(MediaFile(c.file)));
    CEndReceiver receiver;
    g_samples = 0;
    ASSERT_EQ(chain.Open(&receiver), S_OK);
    ASSERT_TRUE(chain.Sink());
    EXPECT_TRUE(Has(FilterNames(chain.Graph()), u"Korvane KSink"));
    if (XMLParse::NodeAttributeBoolGet(node.Get(), u"register-graph", false)) {
      EXPECT_NE(chain.RotCookie(), 0u);
    }
    ASSERT_EQ(chain.Control().StateSet(State_Running, 5000, false), S_OK);
    EXPECT_TRUE(receiver.WaitFor(EC_COMPLETE));
    EXPECT_GT(g_samples.load(), 0);
    chain.StopGraph(500, true);
    chain.GraphChainClose();
    EXPECT_EQ(chain.RotCookie(), 0u);
    EXPECT_TRUE(chain.Control().IsIdle());
  }
  // A file no path can open: the failure, the graph closed.
  CKFileChain chain;
  chain.DecodeNodeSet(Node(u"file-type='AVI' splitter='AVI Splitter'"));
  chain.FileNameSet(W(MediaFile("text.mp4")));
  CEndReceiver receiver;
  EXPECT_TRUE(FAILED(chain.Open(&receiver)));
  EXPECT_EQ(chain.Graph(), nullptr);
  EXPECT_TRUE(chain.Control().IsIdle());
}

TEST_F(FileChains, StartStopSeekAndEventsRacing) {
  CKFileChain chain;
  chain.DecodeNodeSet(Node(u"file-type='AVI' splitter='AVI Splitter' videodecoder='AVI Decompressor'"));
  chain.FileNameSet(W(MediaFile("mpeg4.avi")));
  CEndReceiver receiver;
  ASSERT_EQ(chain.Open(&receiver), S_OK);
  CComQIPtr<IMediaSeeking> seeking(chain.Sink());
  ASSERT_TRUE(seeking);
  std::atomic<bool> stop{false};
  std::thread seeker([&] {
    for (int i = 0; !stop; ++i) {
      LONGLONG at = (i % 20) * 1000000LL;
      seeking->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
    }
  });
  for (int i = 0; i < 20; ++i) {
    chain.Control().StateSet(i % 2 ? State_Running : State_Paused, 2000, false);
    chain.Control().StateSet(State_Stopped, 2000, false);
  }
  stop = true;
  seeker.join();
  chain.StopGraph(500, true);
  chain.GraphChainClose();
  EXPECT_TRUE(chain.Control().IsIdle());
}

}  // namespace

#include <object/virtualsource.h>

namespace {

TEST(VirtualSources, CleanupLoadTestKeepsAFilterThatLoads) {
  static ComApartment com;
  // Entries of a process that ended: the load test keeps the one whose
  // filter class can be made and added to a graph.
  ASSERT_EQ(VirtualSourceRegister(u"Loads", false, CLSID_NullRenderer, nullptr, 0), S_OK);
  ASSERT_EQ(VirtualSourceRegister(u"Gone", false, kVirtualSourceFilterClsid, nullptr, 0), S_OK);
  for (const char16_t* key : {u"Loads", u"Gone"}) {
    HKEY hkey = nullptr;
    const std::u16string path =
        std::u16string(u"Software\\Classes\\CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance\\") + key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_SET_VALUE, &hkey), ERROR_SUCCESS);
    const DWORD ended = 0x7FFFFFF0;  // no such process
    RegSetValueExW(hkey, u"KV_PID", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&ended), sizeof ended);
    RegCloseKey(hkey);
  }
  EXPECT_EQ(VirtualSourcesCleanup(0, GetCurrentProcessId(), true, 0), S_OK);
  EXPECT_TRUE(VirtualSourceExists(u"Loads", false));
  EXPECT_FALSE(VirtualSourceExists(u"Gone", false));
  EXPECT_EQ(VirtualSourcesCleanup(0, GetCurrentProcessId(), false, 0), S_OK);
  EXPECT_FALSE(VirtualSourceExists(u"Loads", false));
}

}  // namespace

#include <directshow/reader.h>
#include <typelib/internal.h>
#include <typelib/playlist.h>

namespace {

class GraphReader : public FileChains {};

TEST_F(GraphReader, StartsPlaysSeeksAndStops) {
  CComPtr<IUnknown> reader;
  ASSERT_EQ(FileReaderDSCreate(&reader), S_OK);
  CComQIPtr<IKPacker_I> packer(reader);
  CComQIPtr<IKFile> file(reader);
  ASSERT_TRUE(packer && file);
  // Never started: stopping is fine; no name: the wrong state.
  EXPECT_EQ(packer->PackerStop(), S_OK);
  EXPECT_EQ(packer->PackerStart(nullptr), VFW_E_WRONG_STATE);
  K_VID_PROPS video{};
  EXPECT_EQ(packer->PackerFormatGet(&video, nullptr), VFW_E_WRONG_STATE);
  // A file no path opens: the failure, nothing running.
  ASSERT_EQ(file->FileNameSet(CComBSTR(W(MediaFile("text.mp4")).c_str()), nullptr), S_OK);
  EXPECT_TRUE(FAILED(packer->PackerStart(nullptr)));
  eKState state = eKS_Error;
  EXPECT_EQ(file->FileStateGet(&state, nullptr), S_OK);
  EXPECT_EQ(state, eKS_Closed);
  // A good one through the table path.
  ASSERT_EQ(file->FileNameSet(CComBSTR(W(MediaFile("mpeg4.avi")).c_str()),
                              CComBSTR(u"file-type='AVI' splitter='AVI Splitter' videodecoder='AVI Decompressor'")),
            S_OK);
  ASSERT_EQ(packer->PackerStart(nullptr), S_OK);
  EXPECT_EQ(packer->PackerStart(nullptr), S_FALSE);  // already open
  double in = -1, out = -1, duration = 0;
  EXPECT_EQ(file->FileInOutGet(&in, &out, &duration), S_OK);
  EXPECT_NEAR(duration, 2.0, 0.1);
  EXPECT_EQ(file->FilePlayStart(), S_OK);
  EXPECT_EQ(file->FileStateGet(&state, nullptr), S_OK);
  EXPECT_EQ(state, eKS_Running);
  // Positions are coalesced on the reader's own thread: callers never wait.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(file->FilePosSet(0.02 * i, 0), S_OK);
  EXPECT_EQ(file->FilePosSet(-5, 0), S_OK);  // at least 0
  EXPECT_EQ(packer->PackerStop(), S_OK);
  EXPECT_EQ(file->FileStateGet(&state, nullptr), S_OK);
  EXPECT_EQ(state, eKS_Closed);
  // Opened again after the stop.
  ASSERT_EQ(packer->PackerStart(nullptr), S_OK);
  EXPECT_EQ(packer->PackerStop(), S_OK);
}

}  // namespace
