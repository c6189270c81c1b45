// The decoder table.
#include "directshow/decodeparser.h"

#include <cwctype>
#include <mutex>
#include <vector>

#include <dshow/registry.h>
#include <proptree/nodepath.h>
#include <proptree/regconfig.h>
#include <runtime/clock.h>
#include <runtime/filtercorrector.h>

#include "directshow/graphutil.h"

using XMLParse::CoXMLNode;
using XMLParse::XMLNodePtr;

namespace {

// The first category that fills the name map: the framework's own filters
// (none are installed here; the legacy category follows).
// {5E4C1B36-7B0A-4E31-9A51-2F1B7A0C3D11}
const GUID kFrameworkFilterCategory = {0x5E4C1B36, 0x7B0A, 0x4E31, {0x9A, 0x51, 0x2F, 0x1B, 0x7A, 0x0C, 0x3D, 0x11}};

constexpr const OLECHAR* kTokens = u"value";

std::u16string Lower(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) c = static_cast<char16_t>(std::towlower(c));
  return out;
}

std::u16string_view Trim(std::u16string_view text) {
  const char16_t* blanks = u" \r\n\t";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::u16string_view::npos) return {};
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

template <class Fn>
void ForEachItem(std::u16string_view list, Fn&& fn) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(u',', start);
    if (comma == std::u16string_view::npos) comma = list.size();
    const std::u16string_view item = Trim(list.substr(start, comma - start));
    if (!item.empty() && fn(item)) return;
    start = comma + 1;
  }
}

struct Entry {
  const OLECHAR* name;
  const OLECHAR* tokens;
  const OLECHAR* splitter;
  const OLECHAR* video;
  const OLECHAR* audio;
  const OLECHAR* parameters;
};

// The outside filters named by class identifier in the table (configuration
// data of filters this system does not carry: only the FOURCC-formed ones
// are written).
#define DIVX u"{78766964-0000-0010-8000-00AA00389B71}"
#define XVID u"{64697678-0000-0010-8000-00AA00389B71}"

constexpr const OLECHAR* kMp4Splitter = u"Korvane MPEG-4 Splitter, Korvane QT Source, Haali Media Splitter";
constexpr const OLECHAR* kMp4Video =
    u"Korvane H.264/AVC Decoder, Korvane MPEG-4 Decoder, Korvane MPEG-2 Decoder, Microsoft DTV-DVD Video Decoder";
constexpr const OLECHAR* kMp4Audio = u"Korvane Audio Decoder, Microsoft DTV-DVD Audio Decoder";

const Entry kEntriesBeforeFcc[] = {
    {u"WAV", u".wav", u"Wave Parser", nullptr, nullptr, nullptr},
    {u"MP3", u".mp3", u"MPEG-I Stream Splitter", nullptr, u"MPEG Audio Decoder", nullptr},
    {u"ASF", u".wmv, .wma, .asf, mms://, http://*.wmv, http://*.asf", nullptr, nullptr, nullptr, u"KVASFReader=0"},
    {u"KVBRIDGE", u"kvbridge://", nullptr, nullptr, nullptr, nullptr},
    {u"KV-TSE", u".tse, .sbe, .kv-tse, .kv-sbe", nullptr, nullptr, nullptr, nullptr},
};

const Entry kEntriesAfterFcc[] = {
    {u"MXF", u".mxf", u"Korvane MXF Reader",
     u"Korvane DVCPRO-HD Video Decoder, Korvane MPEG-2 Decoder, Korvane H.264/AVC Decoder", u"Korvane Audio Decoder",
     nullptr},
    {u"MPEG-PS", u".mpg, .mpeg, .mpg2, .mp2, .m2v, .m2p, .vob, 0x00:0x000001BA",
     u"IVS MPEG2 Splitter PRO, MPEG-2 Demultiplexer, MPEG-2 Splitter, Haali Media Splitter",
     u"Korvane MPEG-2 Decoder, Korvane H.264/AVC Decoder, Microsoft DTV-DVD Video Decoder",
     u"Korvane Audio Decoder, IVS MP3 Decoder, Microsoft DTV-DVD Audio Decoder, MPEG Audio Decoder, AC3 Filter",
     nullptr},
    {u"MPEG-TS", u".ts, .trp",
     u"IVS MPEG2 Splitter PRO, IVS MPEG2 Splitter For H264, MainConcept MPEG Demultiplexer, Haali Media Splitter",
     u"Korvane MPEG-2 Decoder, Korvane H.264/AVC Decoder, IVS H264 Decoder, Microsoft DTV-DVD Video Decoder",
     u"Korvane Audio Decoder, IVS MP3 Decoder, Microsoft DTV-DVD Audio Decoder, MPEG Audio Decoder", nullptr},
    {u"MPEG-TS-H264", u".m2t, .m2ts, .mts",
     u"IVS MPEG2 Splitter For H264, MainConcept MPEG Demultiplexer, Haali Media Splitter, IVS MPEG2 Splitter PRO",
     u"Korvane H.264/AVC Decoder, Korvane MPEG-2 Decoder, IVS H264 Decoder, Microsoft DTV-DVD Video Decoder, IVS "
     u"H264 Decoder, Microsoft DTV-DVD Video Decoder",
     u"Korvane Audio Decoder, IVS MP3 Decoder, Microsoft DTV-DVD Audio Decoder, MPEG Audio Decoder", nullptr},
    {u"MP4", u".mp4, .m4v, 0x08:mp42, 0x08:isom", kMp4Splitter, kMp4Video, kMp4Audio, nullptr},
    {u"F4V", u".f4v", kMp4Splitter, kMp4Video, kMp4Audio, nullptr},
    {u"MOV", u".mov, 0x04:moov, 0x08:qt", u"Korvane MPEG-4 Splitter, Dalvor MPEG-4 Splitter, Korvane QT Source",
     u"Korvane H.264/AVC Decoder, Dalvor H.264/AVC Decoder, Korvane DVCPRO-HD Video Decoder, Korvane MPEG-4 Decoder, "
     u"Korvane MPEG-2 Decoder, Microsoft DTV-DVD Video Decoder",
     u"Korvane Audio Decoder, Dalvor Audio Decoder, Microsoft DTV-DVD Audio Decoder", nullptr},
    {u"QT", u".qt, .dv, .dif, .3gp, .3gpp, .3gp2", u"Korvane QT Source, Korvane DV File Parser, Korvane MPEG-4 Decoder",
     u"Korvane H.264/AVC Decoder, Korvane DVCPRO-HD Video Decoder", nullptr, nullptr},
    {u"AVI", u".avi, 0x08:AVI", u"AVI Splitter", u"AVI Decompressor, Korvane DVCPRO-HD Video Decoder, " DIVX,
     u"ACM Wrapper", nullptr},
    {u"DV", u"", u"DV Splitter, Korvane DV Splitter", u"DV Video Decoder, Korvane DVCPRO-HD Video Decoder", nullptr,
     nullptr},
    {u"MKV", u".mkv", nullptr, nullptr, nullptr, nullptr},
};

struct Fourcc {
  const OLECHAR* entry;  // null: the "FCC" node
  const OLECHAR* fcc;
  const OLECHAR* decoders;
};

const Fourcc kFourccs[] = {
    {nullptr, u"MPG2", u"Korvane MPEG-2 Decoder"},
    {nullptr, u"MJPG", u"Korvane MJPEG Decoder, MJPEG Decompressor"},
    {nullptr, u"H264", u"Korvane H.264/AVC Decoder, IVS H264 Decoder, Microsoft DTV-DVD Video Decoder"},
    {nullptr, u"x264", u"Korvane H.264/AVC Decoder, IVS H264 Decoder, Microsoft DTV-DVD Video Decoder"},
    {nullptr, u"avc1", u"Korvane H.264/AVC Decoder, IVS H264 Decoder, Microsoft DTV-DVD Video Decoder"},
    {nullptr, u"dv25", u"Korvane DVCPRO-HD Video Decoder, MainConcept DVCPro HD Video Decoder"},
    {nullptr, u"dv50", u"Korvane DVCPRO-HD Video Decoder, MainConcept DVCPro HD Video Decoder"},
    {nullptr, u"dvh1", u"Korvane DVCPRO-HD Video Decoder, MainConcept DVCPro HD Video Decoder"},
    {nullptr, u"dvh5", u"Korvane DVCPRO-HD Video Decoder, MainConcept DVCPro HD Video Decoder"},
    {nullptr, u"dvh6", u"Korvane DVCPRO-HD Video Decoder, MainConcept DVCPro HD Video Decoder"},
};

const Fourcc kEntryFourccs[] = {
    {u"F4V", u"avc1", u"Microsoft DTV-DVD Video Decoder"},
    {u"AVI", u"DX50", DIVX},
    {u"AVI", u"DIV4", DIVX},
    {u"AVI", u"DVSD", u"DV Video Decoder"},
    {u"AVI", u"DV25", u"Korvane DVCPRO-HD Video Decoder"},
    {u"AVI", u"DVH1", u"Korvane DVCPRO-HD Video Decoder, MainConcept DVCPro HD Video Decoder"},
    {u"AVI", u"DV50", u"Korvane DVCPRO-HD Video Decoder, MainConcept DVCPro HD Video Decoder"},
    {u"AVI", u"XVID", XVID},
};

void EntryWrite(CoXMLNode* table, const Entry& e) {
  XMLNodePtr node = XMLParse::NodeChildCreate(table, e.name);
  if (!node) return;
  XMLParse::NodeAttributeStringSet(node.Get(), kTokens, e.tokens);
  // Families naming filters get the whole rule, the others the path only.
  if (e.splitter || e.video || e.audio)
    CDecodeParser::DefaultRuleSet(std::move(node), u"ffmpeg", e.splitter, e.video, e.audio, e.parameters);
  else
    CDecodeParser::DefaultRuleSetShort(std::move(node), u"ffmpeg", e.parameters);
}

// Parses a non-negative 64-bit number (decimal, 0x hex, leading-0 octal);
// false for a sign, an overflow, no digits or trailing text.
bool ParseOffset(std::u16string_view text, uint64_t* out) {
  if (text.empty()) return false;
  unsigned base = 10;
  size_t i = 0;
  if (text.size() > 1 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
    base = 16;
    i = 2;
  } else if (text.size() > 1 && text[0] == u'0') {
    base = 8;
    i = 1;
  }
  if (i >= text.size()) return false;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i];
    unsigned digit;
    if (c >= u'0' && c <= u'9') digit = c - u'0';
    else if (c >= u'a' && c <= u'f') digit = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F') digit = c - u'A' + 10;
    else return false;
    if (digit >= base) return false;
    if (value > (UINT64_MAX - digit) / base) return false;
    value = value * base + digit;
  }
  *out = value;
  return true;
}

std::vector<uint8_t> FileHead(const OLECHAR* name) {
  std::vector<uint8_t> bytes;
  HANDLE file = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  bytes.resize(512);
  DWORD read = 0;
  if (!ReadFile(file, bytes.data(), 512, &read, nullptr)) read = 0;
  bytes.resize(read);
  CloseHandle(file);
  return bytes;
}

}  // namespace

uint32_t ByteSwap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

bool DecodeSignatureMatch(std::u16string_view token, const uint8_t* data, size_t size) {
  const size_t colon = token.find(u':');
  if (colon == std::u16string_view::npos) return false;
  uint64_t offset = 0;
  if (!ParseOffset(token.substr(0, colon), &offset)) return false;
  if (offset > size || size - offset < 4) return false;
  const std::u16string_view value = token.substr(colon + 1);
  uint32_t expected = 0, mask = 0xFFFFFFFFu;
  if (value.size() > 2 && value[0] == u'0' && value[1] == u'x') {
    uint64_t number = 0;
    if (!ParseOffset(value, &number) || number > 0xFFFFFFFFull) return false;
    // Written in byte order: the first byte written is the first in the file.
    expected = ByteSwap32(static_cast<uint32_t>(number));
  } else {
    const size_t n = value.size() < 4 ? value.size() : 4;
    uint8_t bytes[4] = {};
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(value[i]);
    std::memcpy(&expected, bytes, 4);
    const size_t compared = n == 0 ? 1 : n;
    mask = compared >= 4 ? 0xFFFFFFFFu : (1u << (8 * compared)) - 1;
  }
  uint32_t actual = 0;
  std::memcpy(&actual, data + offset, 4);
  return (actual & mask) == (expected & mask);
}

void CDecodeParser::DefaultRuleSet(XMLNodePtr node, const OLECHAR* decode, const OLECHAR* splitter,
                                   const OLECHAR* video, const OLECHAR* audio, const OLECHAR* parameters) {
  const OLECHAR* const names[] = {u"Decode", u"Splitter", u"VideoDecoder", u"AudioDecoder", u"Parameters"};
  const OLECHAR* const values[] = {decode, splitter, video, audio, parameters};
  for (int i = 0; i < 5; ++i) XMLParse::NodeAttributeStringSet(node.Get(), names[i], values[i], false, false, -1);
}

void CDecodeParser::DefaultRuleSetShort(XMLNodePtr node, const OLECHAR* decode, const OLECHAR* parameters) {
  XMLParse::NodeAttributeStringSet(node.Get(), u"Decode", decode, false, false, -1);
  XMLParse::NodeAttributeStringSet(node.Get(), u"Parameters", parameters, false, false, -1);
}

CDecodeParser& DecodeParser() {
  static CDecodeParser parser;
  return parser;
}

HRESULT CDecodeParser::Refresh(bool force, const OLECHAR* registryRoot) {
  std::unique_lock lock(lock_);
  if (!table_) {
    table_ = XMLNodePtr(u"k-decode", nullptr, nullptr);
    if (!table_) return E_OUTOFMEMORY;
  }
  if (built_ && !force) return S_FALSE;
  table_->NodeClear(false);
  for (const GUID* category : {&kFrameworkFilterCategory, &CLSID_LegacyAmFilterCategory}) {
    FilterNameBlock* block = nullptr;
    CFilterDataCorrector corrector;
    const HRESULT hr = GetAllFilters(*category, &block, &corrector);
    if (FAILED(hr)) {
      if (category == &kFrameworkFilterCategory) continue;
      return hr;
    }
    for (size_t i = 0; i < block->count; ++i)
      names_.emplace(Lower(block->items[i].friendlyName), Lower(block->items[i].displayName));
    CoTaskMemFree(block);
  }
  UpdateDefaults(registryRoot);
  built_ = true;
  return S_OK;
}

HRESULT CDecodeParser::UpdateDefaults(const OLECHAR* registryRoot) {
  TscCounter perf{};
  PerfTimerStart(perf, "CDecodeParser::UpdateDefaults");
  CoXMLNode* table = table_.Get();
  if (!table) return E_UNEXPECTED;
  for (const Entry& e : kEntriesBeforeFcc) EntryWrite(table, e);
  XMLNodePtr fcc = XMLParse::NodeChildCreate(table, u"FCC");
  for (const Fourcc& f : kFourccs) XMLParse::NodeAttributeStringSet(fcc.Get(), f.fcc, f.decoders);
  for (const Entry& e : kEntriesAfterFcc) EntryWrite(table, e);
  for (const Fourcc& f : kEntryFourccs) {
    XMLNodePtr entry = table->NodeChildByName(f.entry, -1, 0);
    if (entry) XMLParse::NodeAttributeStringSet(entry.Get(), f.fcc, f.decoders);
  }
  if (registryRoot && *registryRoot) {
    const std::u16string key = std::u16string(registryRoot) + u"\\Decode";
    XMLParse::LoadFromRegistry(table, HKEY_CURRENT_USER, key.c_str(), true, true);
  }
  return S_OK;
}

XMLNodePtr CDecodeParser::Table() {
  std::shared_lock lock(lock_);
  return table_;
}

XMLNodePtr CDecodeParser::Child(const OLECHAR* name) {
  XMLNodePtr table = Table();
  if (!table || !name) return {};
  return table->NodeChildByName(name, -1, 0);
}

size_t CDecodeParser::NameCount() {
  std::shared_lock lock(lock_);
  return names_.size();
}

HRESULT CDecodeParser::CreateFilterByName(const OLECHAR* item, IBaseFilter** out, std::u16string* filterName) {
  if (!item || !out) return E_INVALIDARG;
  *out = nullptr;
  std::shared_lock lock(lock_);
  if (item[0] == u'{') {
    CLSID clsid{};
    // Identifiers from data create only classes registered as filters.
    if (SUCCEEDED(CLSIDFromString(item, &clsid)) && DshowFilterClassRegistered(clsid) &&
        SUCCEEDED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, __uuidof(IBaseFilter), reinterpret_cast<void**>(out))) &&
        *out) {
      if (filterName) *filterName += std::u16string(u" - ") + item;
      return S_OK;
    }
  } else if (item[0] == u'@') {
    if (SUCCEEDED(GetFilter(item, out)) && *out) {
      if (filterName) *filterName += std::u16string(u" - ") + item;
      return S_OK;
    }
  }
  const auto found = names_.find(Lower(item));
  if (found == names_.end()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  const HRESULT hr = GetFilter(found->second.c_str(), out);
  if (FAILED(hr)) return hr;
  if (filterName) *filterName = item;
  return S_OK;
}

XMLNodePtr CDecodeParser::Find(const OLECHAR* name) {
  std::shared_lock lock(lock_);
  return FindLocked(name);
}

XMLNodePtr CDecodeParser::FindLocked(const OLECHAR* name) {
  static constexpr const OLECHAR* kImages[] = {u"none", u"transparent", u"bars", u"videoq", u"bars75", u"bars100",
                                               u"red",  u"green",       u"blue", u"white",  u"black"};
  const std::u16string_view source = name ? name : u"";
  bool image = source.empty();
  for (const OLECHAR* i : kImages)
    if (_wcsicmp(std::u16string(source).c_str(), i) == 0) image = true;
  if (image) return XMLNodePtr(u"IMG", nullptr, nullptr);
  if (!table_) return {};
  // The extension of the file-name part, cut at "?", and the scheme.
  std::u16string extension;
  for (size_t i = source.size(); i-- > 0;) {
    const char16_t c = source[i];
    if (c == u'/' || c == u'\\' || c == u':') break;
    if (c == u'.') {
      extension = Lower(source.substr(i));
      break;
    }
  }
  const size_t query = extension.find(u'?');
  if (query != std::u16string::npos) extension.resize(query);
  std::u16string scheme;
  const size_t at = source.find(u"://");
  if (at != std::u16string_view::npos) scheme = Lower(source.substr(0, at)) + u"://";
  if (scheme == u"kvbridge://") return table_->NodeChildByName(u"KVBRIDGE", -1, 0);

  const std::vector<XMLNodePtr> entries = table_->NodeChildrenGet();
  auto walk = [&](const std::u16string& wanted, std::vector<std::pair<XMLNodePtr, std::u16string>>* signatures) {
    for (const XMLNodePtr& entry : entries) {
      if (!entry || entry->IsText()) continue;
      const std::u16string tokens = XMLParse::NodeAttributeStringGet(entry.Get(), kTokens);
      bool hit = false;
      ForEachItem(tokens, [&](std::u16string_view token) {
        const std::u16string lower = Lower(token);
        if (!wanted.empty() && lower == wanted) return hit = true;
        if (signatures && token.find(u':') != std::u16string_view::npos &&
            token.find(u"://") == std::u16string_view::npos)
          signatures->emplace_back(entry, std::u16string(token));
        return false;
      });
      if (hit) return entry;
    }
    return XMLNodePtr();
  };
  if (!scheme.empty()) {
    if (!extension.empty())
      if (XMLNodePtr e = walk(scheme + u"*" + extension, nullptr)) return e;
    if (XMLNodePtr e = walk(scheme, nullptr)) return e;
    extension.clear();
  }
  std::vector<std::pair<XMLNodePtr, std::u16string>> signatures;
  if (XMLNodePtr e = walk(extension, &signatures)) return e;
  if (signatures.empty()) return {};
  const std::vector<uint8_t> head = FileHead(std::u16string(source).c_str());
  if (head.empty()) return {};
  for (const auto& [entry, token] : signatures)
    if (DecodeSignatureMatch(token, head.data(), head.size())) return entry;
  return {};
}
