// The file chain: one media file or URL as a filter graph whose decoded
// outputs end in one video output pin and a list of audio output pins, then
// connected to the sink filter and run under a graph thread control.
//
// Three ways to build, in order: the ASF path (an ASF entry naming no
// splitter), the table path (asynchronous source, splitter and decoders by
// preference lists from the decoder table and the file's properties), the
// automatic path (the graph renders the file; the renderers are cut off and
// the pins that fed them become the outputs).
//
// The chain is used by its reader's thread under the reader's lock and takes
// no lock of its own.
#pragma once

#include <string>
#include <vector>

#include <atlbase.h>
#include <dshow.h>

#include <proptree/xmlnode.h>

#include "directshow/graphcontrol.h"

// Step codes of graph building.
enum eChainStep { eCS_Create = 0, eCS_Insert = 1, eCS_Connect = 2, eCS_Render = 3, eCS_Misc = 4, eCS_QI = 5 };

struct ChainStepInfo {
  IUnknown* filter = nullptr;
  const WCHAR* name = nullptr;
  GUID clsid = GUID_NULL;
  IUnknown* second = nullptr;
  const WCHAR* secondName = nullptr;
  int count = 0;
};

class CChainBuilder {
 public:
  CChainBuilder() = default;
  virtual ~CChainBuilder() = default;
  CChainBuilder(const CChainBuilder&) = delete;
  CChainBuilder& operator=(const CChainBuilder&) = delete;

  // After each building step: a result other than S_OK goes to StepFailed;
  // the result is returned unchanged.
  virtual HRESULT StepReport(int step, HRESULT hr, const ChainStepInfo& info);
  // The identifier's registry text (at most 128 characters).
  virtual HRESULT GuidText(REFGUID id, WCHAR* buffer);
  virtual void StepFailed(int step, HRESULT hr, const ChainStepInfo& info) {
    (void)step;
    (void)hr;
    (void)info;
  }

  IGraphBuilder* Graph() const { return m_graph; }

 protected:
  CComPtr<IGraphBuilder> m_graph;
};

template <class T>
class CKChainInputBase : public CChainBuilder {
 public:
  HRESULT StopGraph(DWORD timeout, bool pump) { return m_control.StopGraph(timeout, pump); }
  CGraphThreadControl& Control() { return m_control; }
  IBaseFilter* Sink() const { return m_sink; }
  void DecodeNodeSet(const XMLParse::XMLNodePtr& node) { m_decode = node; }
  const XMLParse::XMLNodePtr& DecodeNode() const { return m_decode; }

 protected:
  CGraphThreadControl m_control;
  CComPtr<IBaseFilter> m_sink;
  CComPtr<IBaseFilter> m_decoder;  // inserted in front of the sink
  XMLParse::XMLNodePtr m_decode;
  DWORD m_rotCookie = 0;
};

// Connection helpers of the sink connection.
HRESULT ConnectPinsDirect(IFilterGraph* graph, IPin* out, IPin* in);
HRESULT ConnectPinsIntelligent(IFilterGraph* graph, IPin* out, IPin* in);
HRESULT ConnectFirstFree(IFilterGraph* graph, const std::vector<IPin*>& a, const std::vector<IPin*>& b);
HRESULT ConnectFirstIntelligent(IFilterGraph* graph, const std::vector<IPin*>& a, const std::vector<IPin*>& b);
HRESULT ConnectPinToFilter(IPin* pin, IBaseFilter* filter);
HRESULT ConnectPinToFilterIntelligent(IPin* pin, IBaseFilter* filter);
HRESULT ConnectFilters(IBaseFilter* from, IBaseFilter* to, int* count, int extra = 0);

class CKFileChain : public CKChainInputBase<CKFileChain> {
 public:
  CKFileChain() = default;
  ~CKFileChain() override;

  HRESULT StepReport(int step, HRESULT hr, const ChainStepInfo& info) override;
  // "Graph building error, <step>=0x%X" and the filters concerned, cut to
  // the capacity; nothing without a buffer or room.
  static void StepErrorText(CChainBuilder* builder, int step, HRESULT hr, const ChainStepInfo& info, WCHAR* buffer,
                            size_t capacity);

  void FileNameSet(const std::u16string& name) { m_file = name; }
  const std::u16string& FileName() const { return m_file; }

  HRESULT Open(CThreadEventReceiver* receiver);
  HRESULT BuildChain();
  HRESULT StartGraph(CThreadEventReceiver* receiver);
  HRESULT CreateGraph(bool withThread);
  HRESULT CreateFileChain_new(const WCHAR* file);
  HRESULT CreateFileChain_auto(const WCHAR* file);
  HRESULT CreateFileChain_asf(const WCHAR* file);
  HRESULT TryCreateFilter(const std::u16string& list, IBaseFilter** out, std::u16string* role, IPin* upstream,
                          bool intelligent, const WCHAR* file);
  HRESULT AddFilterByClass(REFCLSID clsid, const WCHAR* name, IBaseFilter** out);
  // Adds a filter; a replaced duplicate name counts as added unless
  // `unique` (then the filter leaves again: VFW_E_DUPLICATE_NAME).
  HRESULT AddFilter(IBaseFilter* filter, const WCHAR* name, bool unique = false);
  HRESULT ConnectSink(IBaseFilter* sink, IPin* video, const std::vector<CComPtr<IUnknown>>& audio, bool live);
  void GraphChainClose();

  IPin* VideoOutput() const { return m_video; }
  const std::vector<CComPtr<IPin>>& AudioOutputs() const { return m_audio; }
  DWORD RotCookie() const { return m_rotCookie; }

 private:
  HRESULT RegisterGraph();
  HRESULT AddSystemFilter(REFCLSID clsid, const WCHAR* name, IBaseFilter** out);
  HRESULT TrimRendered(IPin* pin, IBaseFilter** kept);
  HRESULT ConnectThroughDecoder(IPin* pin, REFCLSID clsid, const WCHAR* name);
  // Reports a connection step (the two sides as "Interface Out" and
  // "Interface In"); anything but S_OK ends the caller (a positive result
  // as E_FAIL).
  HRESULT ConnectReported(IUnknown* from, IUnknown* to, HRESULT hr, int count);

  std::u16string m_file;
  CComPtr<IPin> m_video;
  std::vector<CComPtr<IPin>> m_audio;
};
