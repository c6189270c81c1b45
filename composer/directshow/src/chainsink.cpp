// Connecting a file chain to the sink filter, and the pin-connection helpers.
#include <dshow/mediatype.h>
#include <proptree/nodepath.h>
#include <transport/common.h>
#include <transport/ksink.h>

#include "directshow/filechain.h"
#include "directshow/graphutil.h"
#include "directshow/pinsel.h"

namespace {

// The framework's MJPEG decoder object (outside module) and the two
// decoder filters tried in front of the sink.
// {0E3C5A41-2B7D-4F86-8C19-7D4A1E6B9F20}
const CLSID kFrameworkMjpegDecoder = {0x0E3C5A41, 0x2B7D, 0x4F86, {0x8C, 0x19, 0x7D, 0x4A, 0x1E, 0x6B, 0x9F, 0x20}};
// {F4C2E8A3-6D15-4B0E-97A2-3C8E1D5F7B64}
const CLSID kBmdMjpegDecoder = {0xF4C2E8A3, 0x6D15, 0x4B0E, {0x97, 0xA2, 0x3C, 0x8E, 0x1D, 0x5F, 0x7B, 0x64}};

std::vector<IPin*> Raw(const CPinSelection& pins) {
  std::vector<IPin*> out;
  for (size_t i = 0; i < pins.Count(); ++i) out.push_back(pins.At(i));
  return out;
}

HRESULT SetProp(IUnknown* object, const OLECHAR* name, const OLECHAR* value) {
  CComQIPtr<IKProps> props(object);
  if (!props) return E_NOINTERFACE;
  return props->PropsSet(CComBSTR(name), CComBSTR(value));
}

HRESULT Verified(HRESULT hr, IPin* out, IPin* in) {
  if (FAILED(hr)) return hr;
  CComPtr<IPin> peer, back;
  if (FAILED(out->ConnectedTo(&peer)) || !ComObjectsEqual(peer, in)) return E_FAIL;
  if (FAILED(in->ConnectedTo(&back)) || !ComObjectsEqual(back, out)) return E_FAIL;
  return S_OK;
}

HRESULT PinToFilter(IPin* pin, IBaseFilter* filter, bool intelligent) {
  if (!pin || !filter) return E_INVALIDARG;
  CComPtr<IFilterGraph> graph;
  CComPtr<IBaseFilter> owner;
  HRESULT hr = GetPinGraph(pin, &graph, &owner);
  if (FAILED(hr)) return hr;
  if (ComObjectsEqual(owner, filter)) return VFW_E_CIRCULAR_GRAPH;
  CComPtr<IFilterGraph> other;
  hr = GetFilterGraph(filter, &other);
  if (FAILED(hr)) return hr;
  if (!ComObjectsEqual(graph, other)) return E_FAIL;
  PIN_DIRECTION dir = PINDIR_OUTPUT;
  hr = pin->QueryDirection(&dir);
  if (FAILED(hr)) return hr;
  CPinSelStd free(dir == PINDIR_OUTPUT ? PINDIR_INPUT : PINDIR_OUTPUT, false);
  hr = free.Select(filter);
  if (FAILED(hr)) return hr;
  std::vector<IPin*> mine{pin}, theirs = Raw(free);
  const auto& a = dir == PINDIR_OUTPUT ? mine : theirs;
  const auto& b = dir == PINDIR_OUTPUT ? theirs : mine;
  hr = intelligent ? ConnectFirstIntelligent(graph, a, b) : ConnectFirstFree(graph, a, b);
  return hr == S_OK ? S_OK : (FAILED(hr) ? hr : E_FAIL);
}

}  // namespace

HRESULT ConnectPinsDirect(IFilterGraph* graph, IPin* out, IPin* in) {
  if (!graph || !out || !in) return E_INVALIDARG;
  return Verified(graph->ConnectDirect(out, in, nullptr), out, in);
}

HRESULT ConnectPinsIntelligent(IFilterGraph* graph, IPin* out, IPin* in) {
  if (!graph || !out || !in) return E_INVALIDARG;
  CComQIPtr<IGraphBuilder> builder(graph);
  if (!builder) return E_NOINTERFACE;
  HRESULT hr = builder->Connect(out, in);
  if (FAILED(hr)) return hr;
  // Through inserted filters the output's peer is not the input itself.
  CComPtr<IPin> peer;
  if (FAILED(out->ConnectedTo(&peer)) || !peer) return E_FAIL;
  CComPtr<IPin> back;
  if (FAILED(in->ConnectedTo(&back)) || !back) return E_FAIL;
  return S_OK;
}

HRESULT ConnectFirstFree(IFilterGraph* graph, const std::vector<IPin*>& a, const std::vector<IPin*>& b) {
  for (IPin* out : a) {
    if (PinConnectionTest(out, false) != 0) continue;
    for (IPin* in : b) {
      if (PinConnectionTest(in, false) != 0) continue;
      if (SUCCEEDED(ConnectPinsDirect(graph, out, in))) return S_OK;
    }
  }
  return S_FALSE;
}

HRESULT ConnectFirstIntelligent(IFilterGraph* graph, const std::vector<IPin*>& a, const std::vector<IPin*>& b) {
  for (IPin* out : a)
    for (IPin* in : b)
      if (SUCCEEDED(ConnectPinsIntelligent(graph, out, in))) return S_OK;
  return S_FALSE;
}

HRESULT ConnectPinToFilter(IPin* pin, IBaseFilter* filter) { return PinToFilter(pin, filter, false); }
HRESULT ConnectPinToFilterIntelligent(IPin* pin, IBaseFilter* filter) { return PinToFilter(pin, filter, true); }

HRESULT ConnectFilters(IBaseFilter* from, IBaseFilter* to, int* count, int extra) {
  if (count) *count = 0;
  if (!from || !to) return E_INVALIDARG;
  if (ComObjectsEqual(from, to)) return VFW_E_CIRCULAR_GRAPH;
  CComPtr<IFilterGraph> graph;
  HRESULT hr = GetCommonGraph(from, to, &graph);
  if (FAILED(hr)) return hr;
  auto connectedCounts = [&](size_t* outs, size_t* ins) -> HRESULT {
    CPinSelStd o(PINDIR_OUTPUT, true), i(PINDIR_INPUT, true);
    HRESULT r = o.Select(from);
    if (FAILED(r)) return r;
    r = i.Select(to);
    if (FAILED(r)) return r;
    *outs = o.Count();
    *ins = i.Count();
    return S_OK;
  };
  size_t outsBefore = 0, insBefore = 0;
  hr = connectedCounts(&outsBefore, &insBefore);
  if (FAILED(hr)) return hr;
  int made = 0;
  auto pass = [&]() -> bool {
    CPinSelStd o(PINDIR_OUTPUT, false), i(PINDIR_INPUT, false);
    if (o.Select(from) != S_OK || i.Select(to) != S_OK) return false;
    if (ConnectFirstFree(graph, Raw(o), Raw(i)) != S_OK) return false;
    ++made;
    return true;
  };
  {
    CPinSelStd o(PINDIR_OUTPUT, false), i(PINDIR_INPUT, false);
    if (o.Select(from) != S_OK || i.Select(to) != S_OK) return E_FAIL;
    const size_t rounds = std::min(o.Count(), i.Count());
    for (size_t r = 0; r < rounds; ++r)
      if (!pass()) break;
  }
  for (int more = 0; more < extra; ++more)
    if (!pass()) break;
  if (!made) return E_FAIL;
  size_t outsAfter = 0, insAfter = 0;
  hr = connectedCounts(&outsAfter, &insAfter);
  if (FAILED(hr)) return E_FAIL;
  if (outsAfter != outsBefore + made || insAfter != insBefore + made) return E_ABORT;
  if (count) *count = made;
  return S_OK;
}

HRESULT CKFileChain::ConnectThroughDecoder(IPin* pin, REFCLSID clsid, const WCHAR* name) {
  CComPtr<IBaseFilter> decoder;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, __uuidof(IBaseFilter), reinterpret_cast<void**>(&decoder))) ||
      !decoder)
    return E_FAIL;
  if (FAILED(AddFilter(decoder, name))) return E_FAIL;
  HRESULT hr = ConnectPinToFilter(pin, decoder);
  if (SUCCEEDED(hr)) hr = ConnectFilters(decoder, m_sink, nullptr);
  if (FAILED(hr)) {
    FilterDisconnectAll(decoder);
    RemoveFilterAndReconnect(decoder, false);
    return hr;
  }
  m_decoder = decoder;
  return S_OK;
}

HRESULT CKFileChain::ConnectSink(IBaseFilter* sink, IPin* video, const std::vector<CComPtr<IUnknown>>& audio, bool) {
  if (!m_decode || m_sink) return E_UNEXPECTED;
  SinkFilterRefAssign(m_sink, sink);
  if (!m_sink) {
    const HRESULT hr = CoCreateInstance(CLSID_KSinkDS, nullptr, CLSCTX_ALL, __uuidof(IBaseFilter),
                                        reinterpret_cast<void**>(&m_sink));
    if (FAILED(hr)) return hr;
  }
  SetProp(m_sink, u"live_input", u"false");
  if (CComQIPtr<IKSinkDS> binding = m_sink.p) binding->SinkReceiverSet(nullptr, nullptr, FALSE);
  if (CComQIPtr<IKProps>(m_sink)) {
    SetProp(m_sink, u"video.correct-fps", u"false");
    SetProp(m_sink, u"video.correct-time", u"false");
    SetProp(m_sink, u"audio.max-duration", u"0");
  }
  AddFilter(m_sink, u"Korvane KSink", true);  // a sink left out makes the connections below fail
  if (video) {
    bool mjpg = false;
    if (CComQIPtr<IAMStreamConfig> config = video) {
      AM_MEDIA_TYPE* format = nullptr;
      if (SUCCEEDED(config->GetFormat(&format)) && format) {
        mjpg = format->subtype == MEDIASUBTYPE_MJPG;
        MediaTypeDelete(format);
      }
    }
    bool decoderObject = false;
    if (mjpg && XMLParse::NodeAttributeBoolGet(m_decode.Get(), u"mjpg.kxdecoder", false)) {
      CComPtr<IUnknown> test;
      if (SUCCEEDED(CoCreateInstance(kFrameworkMjpegDecoder, nullptr, CLSCTX_ALL, IID_IUnknown,
                                     reinterpret_cast<void**>(&test)))) {
        decoderObject = true;
        SetProp(m_sink, u"accept.mjpg", u"true");
      }
    }
    HRESULT hr = mjpg && !decoderObject ? E_FAIL : ConnectPinToFilter(video, m_sink);
    if (FAILED(hr)) {
      m_decoder.Release();
      if (XMLParse::NodeAttributeBoolGet(m_decode.Get(), u"mjpg.bmd_decoder", false))
        hr = ConnectThroughDecoder(video, kBmdMjpegDecoder, u"BMD MJPEG Decoder");
      if (!m_decoder) hr = ConnectThroughDecoder(video, CLSID_MjpegDec, u"MS MJPEG Decoder");
    }
    if (FAILED(hr)) {
      hr = ConnectPinToFilterIntelligent(video, m_sink);
      if (FAILED(hr)) return hr;
      CComPtr<IBaseFilter> other;
      if (SUCCEEDED(GetConnectedFilter(video, &other)) && !ComObjectsEqual(other, m_sink)) m_decoder = other;
    }
  }
  for (const auto& entry : audio) {
    if (!CComQIPtr<IBaseFilter>(m_sink)) return E_NOINTERFACE;
    HRESULT hr;
    int count = 0;
    if (CComQIPtr<IBaseFilter> filter = entry.p) {
      hr = ConnectFilters(filter, m_sink, &count);
    } else if (CComQIPtr<IPin> pin = entry.p) {
      hr = ConnectPinToFilter(pin, m_sink);
      count = 1;
    } else {
      hr = E_NOINTERFACE;
    }
    hr = ConnectReported(entry, m_sink, hr, count);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT CKFileChain::ConnectReported(IUnknown* from, IUnknown* to, HRESULT hr, int count) {
  ChainStepInfo info;
  info.filter = from;
  info.name = u"Interface Out";
  info.second = to;
  info.secondName = u"Interface In";
  info.count = count;
  hr = StepReport(eCS_Connect, hr, info);
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  return S_OK;
}

// The configuration interfaces of ApplyFilterParameters belong to outside
// filters this system does not carry: no filter here answers them, so a new
// filter keeps its own settings.
bool ApplyFilterParameters(CKFileChain*, IBaseFilter*) { return true; }
