// The decoder table of the file source: per kind of source ("entry"), its
// match tokens (extensions, URL schemes, scheme-and-extension patterns,
// content signatures), whether it is decoded by the decoder module
// ("ffmpeg") or a filter graph ("dshow"), and the graph's splitter and
// decoder preference lists; plus the map from friendly filter names to
// device monikers through which list items become filters.
//
// One table per process (DecodeParser()). Update builds it once (the
// defaults, then the overlay of HKCU\<root>\Decode, written back); Find and
// CreateFilterByName read it from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>

#include <atlbase.h>
#include <dshow.h>

#include <proptree/xmlnode.h>

class CDecodeParser {
 public:
  CDecodeParser() = default;
  CDecodeParser(const CDecodeParser&) = delete;
  CDecodeParser& operator=(const CDecodeParser&) = delete;

  // Builds the table (once, unless forced) under the writer lock: the
  // name map from the filter categories (a name keeps its first display
  // name), then the defaults and the overlay. S_FALSE when already built;
  // the legacy category's enumeration failure (nothing built).
  HRESULT Refresh(bool force, const OLECHAR* registryRoot);
  HRESULT Update(bool force, const OLECHAR* registryRoot) { return Refresh(force, registryRoot); }
  // An item of a preference list: "{clsid}", "@device:..." or a friendly
  // name. `filterName` (in: the role name) gets " - <item>" appended for a
  // class identifier or display name, or becomes the friendly name.
  HRESULT CreateFilterByName(const OLECHAR* item, IBaseFilter** out, std::u16string* filterName);
  // The entry of a source name, or an empty holder.
  XMLParse::XMLNodePtr Find(const OLECHAR* name);
  // The table node (null before the first Update).
  XMLParse::XMLNodePtr Table();
  // A named child of the table ("FCC", "ACM", "DV", "dv-splitter").
  XMLParse::XMLNodePtr Child(const OLECHAR* name);
  // One rule of the defaults (a null text stores an empty attribute):
  // the five attributes, or the path and its parameters only.
  static void DefaultRuleSet(XMLParse::XMLNodePtr node, const OLECHAR* decode, const OLECHAR* splitter,
                             const OLECHAR* video, const OLECHAR* audio, const OLECHAR* parameters);
  static void DefaultRuleSetShort(XMLParse::XMLNodePtr node, const OLECHAR* decode, const OLECHAR* parameters);
  // The friendly-name map (lower case) size, for checks.
  size_t NameCount();

 private:
  XMLParse::XMLNodePtr FindLocked(const OLECHAR* name);
  // The defaults, then the registry overlay "<root>\Decode" (written
  // back); under the writer lock.
  HRESULT UpdateDefaults(const OLECHAR* registryRoot);
  std::shared_mutex lock_;
  std::map<std::u16string, std::u16string> names_;
  XMLParse::XMLNodePtr table_;
  bool built_ = false;
};

// The process-wide table.
CDecodeParser& DecodeParser();

// The four bytes in reverse order (signature values name file bytes in
// file order).
uint32_t ByteSwap32(uint32_t v);

// A content signature "<offset>:<value>" against the first bytes of a
// file: true when it matches. Offsets are 64-bit (decimal, "0x" hex, or
// octal with a leading 0); a negative offset, one past the bytes read
// (offset + 4 > size) or a malformed token never matches.
bool DecodeSignatureMatch(std::u16string_view token, const uint8_t* data, size_t size);
