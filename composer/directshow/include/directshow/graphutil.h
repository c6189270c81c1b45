// Filter-graph helpers of the composer module: listing and creating filters
// of the system's categories, walking and editing graphs, the live-source
// test, the configuration of new filters, DMO decoders, texts of media-type
// identifiers; and the small graph helpers the module's objects share (pin
// collection, the holders of a graph's control and event interfaces, the
// event-parameter table, the state check).
//
// Pointers handed out carry a reference the caller releases. Lists hold
// references; "contains" compares COM identity.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <atlbase.h>
#include <dshow.h>

class CFilterDataCorrector;

using FilterList = std::vector<CComPtr<IBaseFilter>>;

// A positive answer a test or a graph call does not know counts as E_FAIL.
inline HRESULT KnownResult(HRESULT hr) { return SUCCEEDED(hr) && hr != S_OK ? E_FAIL : hr; }

// Claims an owner word (0 -> the calling thread's id) for a scope; Owned()
// false when another thread holds it (the caller answers E_FAIL at once).
class OwnerWordClaim {
 public:
  explicit OwnerWordClaim(volatile LONG& word) : word_(word) {
    owned_ = InterlockedCompareExchange(&word_, static_cast<LONG>(GetCurrentThreadId()), 0) == 0;
  }
  ~OwnerWordClaim() {
    if (owned_) InterlockedExchange(&word_, 0);
  }
  OwnerWordClaim(const OwnerWordClaim&) = delete;
  OwnerWordClaim& operator=(const OwnerWordClaim&) = delete;
  bool Owned() const { return owned_; }

 private:
  volatile LONG& word_;
  bool owned_;
};
bool FilterListContains(const FilterList& list, IUnknown* filter);

// ---- pin collection, interface holders, events, states --------------------

// 0 takes a pin, 1 skips it, a negative value ends the collection with it.
using PinFilter = std::function<HRESULT(IPin*)>;
// Resets the enumerator and collects the pins the filter takes: S_OK at the
// end of the enumeration (also for an empty list), else the failure with the
// list emptied (VFW_E_ENUM_OUT_OF_SYNC when the pins changed: the caller may
// collect again).
HRESULT PinsCollect(const PinFilter& filter, IEnumPins* pins, std::vector<CComPtr<IPin>>& out);

// Holders of a graph's IMediaControl / IMediaEventEx with an owner word: a
// second thread inside gets E_FAIL at once. A null graph releases the held
// interface and answers E_INVALIDARG.
struct GraphControlHolder {
  volatile LONG owner = 0;
  CComAutoCriticalSection lock;
  CComPtr<IMediaControl> control;
};
struct GraphEventHolder {
  volatile LONG owner = 0;
  CComPtr<IMediaEventEx> events;
};
HRESULT GraphMediaControlSet(GraphControlHolder& holder, IUnknown* graph);
HRESULT GraphMediaEventSet(GraphEventHolder& holder, IUnknown* graph);

// Zeroes the parameters FreeEventParams freed (the codes whose parameters
// are interfaces, texts or memory).
void GraphEventParamsClear(LONG code, LONG_PTR* param1, LONG_PTR* param2);

// Reads the graph's state with the time-out and judges it against the
// wanted state: S_OK, VFW_E_WRONG_STATE, VFW_S_CANT_CUE, VFW_E_TIME_EXPIRED
// (intermediate with a time-out), VFW_S_STATE_INTERMEDIATE, or the failure.
HRESULT GraphStateCheck(IMediaControl* control, OAFilterState wanted, LONG timeout);

// Appends a copy of a media type (E_OUTOFMEMORY when it cannot be had).
HRESULT MediaTypeListAppend(std::vector<AM_MEDIA_TYPE*>& list, const AM_MEDIA_TYPE* type);

// ---- categories and filters ------------------------------------------------

HRESULT EnumCategory(REFCLSID category, IEnumMoniker** out);
// Walks the video and then the audio compressor category once per process
// (or again when forced). An empty category is no error.
HRESULT CompressorWarmUp(bool force = false);
// One block of task memory: a count, then (friendly name, display name)
// pointers per filter, then the texts. The caller frees it with
// CoTaskMemFree.
struct FilterNameBlock {
  size_t count;
  struct Pair {
    const WCHAR* friendlyName;
    const WCHAR* displayName;
  } items[1];
};
HRESULT GetAllFilters(REFCLSID category, FilterNameBlock** out, CFilterDataCorrector* corrector);
HRESULT GetFriendlyName(IMoniker* moniker, WCHAR* buffer, size_t length);
HRESULT GetDisplayName(IMoniker* moniker, WCHAR* buffer, size_t length);
// Only "@device:" names bind (the safe form: names from data never reach
// another moniker class).
HRESULT GetFilter(const WCHAR* displayName, IBaseFilter** out);

// ---- graph queries and edits -------------------------------------------------

// The filter of a pin (one reference for the caller).
HRESULT PinFilterGet(IPin* pin, IBaseFilter** out);
// S_OK when every connected pin of the filter points the asked way
// (outputs when `output`), S_FALSE when one does not or none is connected.
HRESULT FilterConnectedPinsTest(IBaseFilter* filter, bool output);
HRESULT GetFilterGraph(IBaseFilter* filter, IFilterGraph** out);
HRESULT GetCommonGraph(IBaseFilter* a, IBaseFilter* b, IFilterGraph** out);
HRESULT GetPinGraph(IPin* pin, IFilterGraph** graph, IBaseFilter** filter);
// The first free output pin of that major type (any when none is given).
CComPtr<IPin> GetPin(IBaseFilter* filter, const GUID* major);
HRESULT GetConnectedFilter(IPin* pin, IBaseFilter** out);
HRESULT GetNeighbourFilters(IBaseFilter* filter, PIN_DIRECTION direction, FilterList& out);
HRESULT ListGraphFilters(IFilterGraph* graph, FilterList& out);
// Filters whose connected pins all have that direction (outputs: sources;
// inputs: renderers).
HRESULT GetEdgeFilters(IFilterGraph* graph, PIN_DIRECTION direction, FilterList& out);
HRESULT CollectUpstreamFilters(IBaseFilter* filter, FilterList& list);
// Removes `first` and every filter upstream of it from the graph, except the
// filters that are `second` or upstream of it (none without a second), in
// the order collected; results are not checked. Nothing without a first.
void FilterChainRemoveUnshared(IFilterGraph* graph, IBaseFilter* first, IBaseFilter* second);
HRESULT CollectEndFilters(IPin* pin, bool includeOpen, FilterList& out);
HRESULT RemoveFilterAndReconnect(IBaseFilter* filter, bool skipTypeCheck);
// A ".grf" name loads a saved graph; any other name is rendered.
HRESULT LoadGraphFile(IGraphBuilder* graph, const WCHAR* name);
// Whether the graph of the object (graph, filter or pin) has a live source:
// a file source naming a URL scheme (other than "file", or one of the
// given schemes), or an output pin of the capture category.
bool IsLiveSource(IUnknown* object, const WCHAR* const* schemes, std::u16string* scheme);
class CKFileChain;
bool ApplyFilterParameters(CKFileChain* chain, IBaseFilter* filter);
HRESULT FindDmoDecoder(const AM_MEDIA_TYPE* type, IBaseFilter** out);

// ---- texts -------------------------------------------------------------------

const WCHAR* GuidToText(REFGUID id, WCHAR* buffer, size_t length);
// The four characters when all are printable, else an empty text.
const WCHAR* FourccToText(DWORD code, WCHAR (&buffer)[5]);
