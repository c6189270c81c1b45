// How the host reaches framework objects that live in modules outside it.
// Creation by class identifier goes through the COM activation layer; the
// command handler only sees these small interfaces, so that it can be tested
// with fakes and keeps working (with error replies) where a module is absent.
#pragma once

#include <windows.h>
#include <atlbase.h>
#include <unknwn.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "errors.h"

namespace caldre::host {

// The framework's process-wide factory, as the engine commands use it.
class FrameworkFactory {
 public:
  virtual ~FrameworkFactory() = default;
  virtual HRESULT PropsSet(const std::string& key, const std::string& value) = 0;
  virtual HRESULT PropsGet(const std::string& key, std::string* value) = 0;
  // The value as the framework gives it (UTF-16), handed on to the reply
  // without copies (a keyless get gives every property at once). By default
  // PropsGet's value.
  virtual HRESULT PropsGetWide(const std::string& key, CComBSTR& value);
};

// The scratch playlist of the timing routine.
class ScratchPlaylist {
 public:
  virtual ~ScratchPlaylist() = default;
  virtual HRESULT PropsSet(const std::string& key, const std::string& value) = 0;
  virtual HRESULT PlaylistAdd(const std::string& path, const std::string& params) = 0;
  virtual HRESULT PlaylistCommandAdd(const std::string& command, const std::string& params) = 0;
  virtual HRESULT PlaylistPosSet(int index, double time, double preroll) = 0;
  virtual HRESULT PlaylistRemoveByIndex(int index, int extraCount) = 0;
};

// Creators raise EngineError ("<system message>, ClassID: <class>") when the
// class cannot be created.
struct FrameworkBinding {
  std::function<std::unique_ptr<FrameworkFactory>()> createFactory;
  std::function<std::unique_ptr<ScratchPlaylist>()> createScratchPlaylist;
};

// The binding of this build: creation through the activation layer.
FrameworkBinding DefaultFrameworkBinding();

// Protocol text (UTF-8) as a BSTR for a framework call; embedded zeros are
// kept. Allocation failures raise CAtlException.
CComBSTR BstrFromUtf8(std::string_view utf8);
// A framework text (a BSTR, null for empty) as protocol text (UTF-8).
std::string Utf8FromBstr(BSTR text);

// The text of a failed creation: "<system message>, ClassID: {<class identifier>}".
std::string CreationErrorText(HRESULT hr, const CLSID& classId);

// Creates a framework class by its class identifier (in-process or local
// server) with the calling thread in the apartment (it stays there) and
// returns it as `iid`, AddRef'd. Raises CreationErrorText on failure.
void* CreateByClassId(const CLSID& classId, REFIID iid);

// Asks `object` for the interface I and returns it AddRef'd; an object that
// does not provide it (or none) raises "Interface not supported".
template <class I>
I* CastTo(IUnknown* object) {
  I* out = nullptr;
  if (!object || FAILED(object->QueryInterface(__uuidof(I), reinterpret_cast<void**>(&out))) || !out)
    throw EngineError("Interface not supported");
  return out;
}

// The interface I of `object` AddRef'd, or null when it has none (or there
// is no object): for polls that read a missing interface as a state.
template <class I>
CComPtr<I> QueryOrNull(IUnknown* object) {
  CComPtr<I> out;
  if (object) object->QueryInterface(__uuidof(I), reinterpret_cast<void**>(&out));
  return out;
}

}  // namespace caldre::host
