#include "framework_binding.h"

#include <atlbase.h>
#include <caldrecom.h>
#include <objbase.h>
#include <oleauto.h>

#include <typelib/classes.h>
#include <typelib/frames.h>
#include <typelib/objects.h>
#include <typelib/playlist.h>

#include "errors.h"

namespace caldre::host {

CComBSTR BstrFromUtf8(std::string_view utf8) {
  // Plain ASCII (names, numbers, attribute lists) is widened straight into
  // the BSTR, without the UTF-16 string in between.
  for (char c : utf8)
    if (static_cast<unsigned char>(c) >= 0x80) return CComBSTR(Utf8ToUtf16(utf8));
  if (utf8.empty()) return CComBSTR(0, u"");
  CComBSTR out;
  out.Attach(::SysAllocStringLen(nullptr, static_cast<UINT>(utf8.size())));
  if (!out) AtlThrow(E_OUTOFMEMORY);
  for (size_t i = 0; i < utf8.size(); ++i) out.m_str[i] = static_cast<char16_t>(utf8[i]);
  return out;
}

std::string Utf8FromBstr(BSTR text) { return Utf16ToUtf8(std::u16string_view(text ? text : u"", SysStringLen(text))); }

std::string CreationErrorText(HRESULT hr, const CLSID& classId) {
  return HResultMessage(hr) + ", ClassID: " + Utf16ToUtf8(caldre::com::GuidToString(classId));
}

HRESULT FrameworkFactory::PropsGetWide(const std::string& key, CComBSTR& value) {
  std::string narrow;
  HRESULT hr = PropsGet(key, &narrow);
  if (SUCCEEDED(hr)) value = BstrFromUtf8(narrow);
  return hr;
}

namespace {

// Holds a reference the caller hands over.
template <class I>
CComPtr<I> Adopt(I* object) {
  CComPtr<I> held;
  held.Attach(object);
  return held;
}

// An interface of `object`; raises "Interface not supported" (CastTo).
template <class I>
CComPtr<I> Cast(IUnknown* object) {
  return Adopt(CastTo<I>(object));
}

// The framework's factory, held as IKXFactory; each property call casts it
// to IKProps.
class ComFrameworkFactory : public FrameworkFactory {
 public:
  // Takes over the caller's reference.
  explicit ComFrameworkFactory(IKXFactory* factory) : factory_(Adopt(factory)) {}

  HRESULT PropsSet(const std::string& key, const std::string& value) override {
    CComPtr<IKProps> props = Cast<IKProps>(factory_);
    return props->PropsSet(BstrFromUtf8(key), BstrFromUtf8(value));
  }

  HRESULT PropsGet(const std::string& key, std::string* value) override {
    CComPtr<IKProps> props = Cast<IKProps>(factory_);
    CComBSTR out;
    HRESULT hr = props->PropsGet(BstrFromUtf8(key), &out);
    if (SUCCEEDED(hr) && value) *value = Utf8FromBstr(out);
    return hr;
  }

  HRESULT PropsGetWide(const std::string& key, CComBSTR& value) override {
    CComPtr<IKProps> props = Cast<IKProps>(factory_);
    CComBSTR out;
    HRESULT hr = props->PropsGet(BstrFromUtf8(key), &out);
    if (SUCCEEDED(hr)) value = std::move(out);
    return hr;
  }

 private:
  CComPtr<IKXFactory> factory_;
};

// The timing routine's playlist: IKPlaylist, cast to IKProps for its one
// property. The items the calls hand back are let go at once.
class ComScratchPlaylist : public ScratchPlaylist {
 public:
  // Takes over the caller's reference.
  explicit ComScratchPlaylist(IKPlaylist* playlist) : playlist_(Adopt(playlist)), props_(Cast<IKProps>(playlist)) {}

  HRESULT PropsSet(const std::string& key, const std::string& value) override {
    return props_->PropsSet(BstrFromUtf8(key), BstrFromUtf8(value));
  }
  HRESULT PlaylistAdd(const std::string& path, const std::string& params) override {
    INT index = -1;
    CComPtr<IKItem> item;
    return playlist_->PlaylistAdd(nullptr, BstrFromUtf8(path), BstrFromUtf8(params), &index, &item);
  }
  HRESULT PlaylistCommandAdd(const std::string& command, const std::string& params) override {
    INT index = -1;
    CComPtr<IKItem> item;
    return playlist_->PlaylistCommandAdd(BstrFromUtf8(command), BstrFromUtf8(params), nullptr, &index, &item);
  }
  HRESULT PlaylistPosSet(int index, double time, double preroll) override {
    return playlist_->PlaylistPosSet(index, time, preroll);
  }
  HRESULT PlaylistRemoveByIndex(int index, int extraCount) override {
    return playlist_->PlaylistRemoveByIndex(index, extraCount);
  }

 private:
  CComPtr<IKPlaylist> playlist_;
  CComPtr<IKProps> props_;
};

}  // namespace

void* CreateByClassId(const CLSID& classId, REFIID iid) {
  // The thread joins the apartment and stays in it, as the framework's
  // objects expect of the thread that made them.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  void* object = nullptr;
  HRESULT hr = CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, iid, &object);
  if (FAILED(hr) || !object) throw EngineError(CreationErrorText(FAILED(hr) ? hr : E_POINTER, classId));
  return object;
}

FrameworkBinding DefaultFrameworkBinding() {
  FrameworkBinding b;
  b.createFactory = []() -> std::unique_ptr<FrameworkFactory> {
    auto* factory = static_cast<IKXFactory*>(CreateByClassId(CLSID_KXFactory, __uuidof(IKXFactory)));
    return std::make_unique<ComFrameworkFactory>(factory);
  };
  b.createScratchPlaylist = []() -> std::unique_ptr<ScratchPlaylist> {
    auto* playlist = static_cast<IKPlaylist*>(CreateByClassId(CLSID_KPlaylist, __uuidof(IKPlaylist)));
    return std::make_unique<ComScratchPlaylist>(playlist);
  };
  return b;
}

}  // namespace caldre::host
