// The filter catalogue: the subset's own filters with their names, merits
// and input types (what automatic graph building and the legacy filter
// category list), and the filters registered in the registry as instances
// of a category.
#include <atlbase.h>

#include <dmodshow.h>
#include <dshow/registry.h>

#include "internal.h"

namespace caldre::dshow {
namespace {

// The categories whose instance keys may name filters of other modules.
const GUID* const kInstanceCategories[] = {&CLSID_LegacyAmFilterCategory, &CLSID_VideoInputDeviceCategory,
                                           &CLSID_AudioInputDeviceCategory, &CLSID_VideoCompressorCategory,
                                           &CLSID_AudioCompressorCategory};

}  // namespace

namespace {

// Merit and input types by class (names and factories: filters.inc).
struct Traits {
  const CLSID* clsid;
  DWORD merit;
  std::vector<TypePair> inputs;  // empty: a source
};

std::vector<Traits> TraitsTable() {
  const GUID any = GUID_NULL;
  return {
      {&CLSID_AsyncReader, MERIT_UNLIKELY, {}},
      {&CLSID_WMAsfReader, MERIT_UNLIKELY, {}},
      // Splitters: the system names take the containers of their kind, ours any.
      {&CLSID_AviSplitter, MERIT_NORMAL, {{MEDIATYPE_Stream, MEDIASUBTYPE_Avi}}},
      {&CLSID_WAVEParser, MERIT_UNLIKELY, {{MEDIATYPE_Stream, MEDIASUBTYPE_WAVE}}},
      {&CLSID_MPEG1Splitter,
       MERIT_NORMAL,
       {{MEDIATYPE_Stream, MEDIASUBTYPE_MPEG1System}, {MEDIATYPE_Stream, MEDIASUBTYPE_MPEG1Audio}}},
      {&CLSID_MPEG2Demultiplexer,
       MERIT_NORMAL,
       {{MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM},
        {MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT},
        {MEDIATYPE_Stream, MEDIASUBTYPE_MPEG1System}}},
      {&CLSID_CaldreSplitter, MERIT_NORMAL - 1, {{MEDIATYPE_Stream, any}}},
      {&CLSID_DVSplitter, MERIT_NORMAL, {{MEDIATYPE_Interleaved, MEDIASUBTYPE_dvsd}}},
      // Decoders.
      {&CLSID_AVIDec, MERIT_NORMAL, {{MEDIATYPE_Video, any}}},
      {&CLSID_DVVideoCodec, MERIT_NORMAL, {{MEDIATYPE_Video, MEDIASUBTYPE_dvsd}}},
      {&CLSID_MjpegDec, MERIT_NORMAL, {{MEDIATYPE_Video, MEDIASUBTYPE_MJPG}}},
      {&CLSID_CaldreVideoDecoder, MERIT_NORMAL - 1, {{MEDIATYPE_Video, any}}},
      {&CLSID_CMpegAudioCodec,
       MERIT_NORMAL,
       {{MEDIATYPE_Audio, MediaSubtypeFromFourcc(0x50)},
        {MEDIATYPE_Audio, MediaSubtypeFromFourcc(0x55)},
        {MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1Payload}}},
      {&CLSID_ACMWrapper, MERIT_NORMAL, {{MEDIATYPE_Audio, any}}},
      {&CLSID_CaldreAudioDecoder, MERIT_NORMAL - 1, {{MEDIATYPE_Audio, any}}},
      // Renderers (null renderers: they take the samples and drop them).
      {&CLSID_VideoRenderer, MERIT_PREFERRED + 1, {{MEDIATYPE_Video, any}}},
      {&CLSID_DSoundRender, MERIT_PREFERRED, {{MEDIATYPE_Audio, MEDIASUBTYPE_PCM}}},
      {&CLSID_NullRenderer, MERIT_DO_NOT_USE, {{any, any}}},
      {&CLSID_DMOWrapperFilter, MERIT_DO_NOT_USE, {}},
  };
}

}  // namespace

const std::vector<FilterEntry>& BuiltinFilters() {
  static const std::vector<FilterEntry> table = [] {
    std::vector<FilterEntry> t;
    const std::vector<Traits> traits = TraitsTable();
#define DSHOW_FILTER(served, id, name, factory) \
  for (const auto& tr : traits)                 \
    if (*tr.clsid == id) t.push_back({&id, name, tr.merit, tr.inputs, factory});
#include "filters.inc"
#undef DSHOW_FILTER
    return t;
  }();
  return table;
}

const FilterEntry* BuiltinFind(REFCLSID clsid) {
  for (const auto& e : BuiltinFilters())
    if (*e.clsid == clsid) return &e;
  return nullptr;
}

std::u16string GuidText(REFGUID id) {
  WCHAR text[40];
  StringFromGUID2(id, text, 40);
  return text;
}

std::vector<RegistryInstance> RegistryInstances(REFCLSID category) {
  std::vector<RegistryInstance> out;
  const std::u16string path = u"CLSID\\" + GuidText(category) + u"\\Instance";
  CRegKey root;
  if (root.Open(HKEY_CLASSES_ROOT, path.c_str(), KEY_READ) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    WCHAR name[1041];
    DWORD n = 1041;
    if (RegEnumKeyExW(root, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    CRegKey key;
    if (key.Open(root, name, KEY_READ) != ERROR_SUCCESS) continue;
    RegistryInstance r;
    r.key = name;
    WCHAR text[256];
    ULONG chars = 256;
    if (key.QueryStringValue(u"CLSID", text, &chars) != ERROR_SUCCESS || FAILED(CLSIDFromString(text, &r.clsid)))
      continue;
    chars = 256;
    if (key.QueryStringValue(u"FriendlyName", text, &chars) == ERROR_SUCCESS) r.friendlyName = text;
    BYTE data[8];
    ULONG bytes = sizeof data;
    // FilterData, version 2: the merit follows the version (a longer value
    // answers ERROR_MORE_DATA with the first bytes read).
    DWORD type = 0;
    const LSTATUS st = RegQueryValueExW(key, u"FilterData", nullptr, &type, data, reinterpret_cast<DWORD*>(&bytes));
    if ((st == ERROR_SUCCESS || st == ERROR_MORE_DATA) && type == REG_BINARY && bytes >= 8) {
      DWORD version, merit;
      std::memcpy(&version, data, 4);
      std::memcpy(&merit, data + 4, 4);
      if (version == 2) r.merit = merit;
    }
    out.push_back(std::move(r));
  }
  return out;
}

HRESULT FilterCreate(REFCLSID clsid, IBaseFilter** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (const FilterEntry* e = BuiltinFind(clsid))
    return e->create(clsid, __uuidof(IBaseFilter), reinterpret_cast<void**>(out));
  if (!DshowFilterClassRegistered(clsid)) return E_ACCESSDENIED;
  return CoCreateInstance(clsid, nullptr, CLSCTX_ALL, __uuidof(IBaseFilter), reinterpret_cast<void**>(out));
}

}  // namespace caldre::dshow

STDAPI_(BOOL) DshowFilterClassRegistered(REFCLSID clsid) {
  using namespace caldre::dshow;
  if (BuiltinFind(clsid)) return TRUE;
  for (const GUID* category : kInstanceCategories)
    for (const auto& r : RegistryInstances(*category))
      if (r.clsid == clsid) return TRUE;
  return FALSE;
}
