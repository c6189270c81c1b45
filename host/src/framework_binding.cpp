#include "framework_binding.h"

#include <cstdio>

#include <objbase.h>
#include <oleauto.h>

#include <typelib/classes.h>
#include <typelib/frames.h>
#include <typelib/objects.h>
#include <typelib/playlist.h>

#include "logger.h"

namespace caldre::host {

std::string HResultMessage(HRESULT hr) {
  // The system's texts, without the closing full stop.
  switch (static_cast<uint32_t>(hr)) {
    case 0x80040154u: return "Class not registered";
    case 0x80040150u: return "Could not read key from registry";
    case 0x80040152u: return "Could not find the key in the registry";
    case 0x80040153u: return "Invalid value for registry";
    case 0x80040110u: return "Class does not support aggregation (or class object is remote)";
    case 0x80040111u: return "ClassFactory cannot supply requested class";
    case 0x80080001u: return "Attempt to create a class object failed";
    case 0x800401F0u: return "CoInitialize has not been called";
    case 0x800401F3u: return "Invalid class string";
    case 0x800401F9u: return "Error in the DLL";
    case 0x800401FBu: return "Object is not registered";
    case 0x80004002u: return "No such interface supported";
    case 0x80004003u: return "Invalid pointer";
    case 0x80004004u: return "Operation aborted";
    case 0x80004005u: return "Unspecified error";
    case 0x80070002u: return "The system cannot find the file specified";
    case 0x80070003u: return "The system cannot find the path specified";
    case 0x80070005u: return "Access is denied";
    case 0x80070050u: return "The file exists";
    case 0x80070006u: return "The handle is invalid";
    case 0x80070057u: return "The parameter is incorrect";
    case 0x8007007Eu: return "The specified module could not be found";
    case 0x8007000Eu: return "Not enough memory resources are available to complete this operation";
    case 0x80004001u: return "Not implemented";
    case 0x8000FFFFu: return "Catastrophic failure";
    default: break;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "Error 0x%08X", static_cast<uint32_t>(hr));
  return buf;
}

std::string GuidText(const GUID& g) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::string CreationErrorText(HRESULT hr, const CLSID& classId) {
  return HResultMessage(hr) + ", ClassID: " + GuidText(classId);
}

void CheckResult(HRESULT hr, const std::string& operation) {
  if (!FAILED(hr)) return;
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<uint32_t>(hr));
  throw EngineError(operation + " failed: " + HResultMessage(hr) + " (" + code + ")");
}

namespace {

// A BSTR made from UTF-8 protocol text, freed with the holder.
class Bstr {
 public:
  explicit Bstr(const std::string& utf8) {
    std::u16string w = Utf8ToUtf16(utf8);
    b_ = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
  }
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return b_; }

 private:
  BSTR b_ = nullptr;
};

// Releases an interface pointer when it goes.
template <class I>
class Held {
 public:
  explicit Held(I* p = nullptr) : p_(p) {}
  ~Held() {
    if (p_) p_->Release();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  I* operator->() const { return p_; }
  I* get() const { return p_; }
  I** out() { return &p_; }

 private:
  I* p_;
};

// The framework's factory, held as IKXFactory; each property call casts it
// to IKProps.
class ComFrameworkFactory : public FrameworkFactory {
 public:
  explicit ComFrameworkFactory(IKXFactory* factory) : factory_(factory) {}

  HRESULT PropsSet(const std::string& key, const std::string& value) override {
    Held<IKProps> props(CastTo<IKProps>(factory_.get()));
    Bstr k(key), v(value);
    return props->PropsSet(k.get(), v.get());
  }

  HRESULT PropsGet(const std::string& key, std::string* value) override {
    Held<IKProps> props(CastTo<IKProps>(factory_.get()));
    Bstr k(key);
    BSTR out = nullptr;
    HRESULT hr = props->PropsGet(k.get(), &out);
    if (SUCCEEDED(hr) && value) *value = Utf16ToUtf8(std::u16string_view(out ? out : u"", SysStringLen(out)));
    SysFreeString(out);
    return hr;
  }

 private:
  Held<IKXFactory> factory_;
};

// The timing routine's playlist: IKPlaylist, cast to IKProps for its one
// property. The items the calls hand back are let go at once.
class ComScratchPlaylist : public ScratchPlaylist {
 public:
  explicit ComScratchPlaylist(IKPlaylist* playlist) : playlist_(playlist), props_(CastTo<IKProps>(playlist)) {}

  HRESULT PropsSet(const std::string& key, const std::string& value) override {
    Bstr k(key), v(value);
    return props_->PropsSet(k.get(), v.get());
  }
  HRESULT PlaylistAdd(const std::string& path, const std::string& params) override {
    Bstr p(path), q(params);
    INT index = -1;
    Held<IKItem> item;
    return playlist_->PlaylistAdd(nullptr, p.get(), q.get(), &index, item.out());
  }
  HRESULT PlaylistCommandAdd(const std::string& command, const std::string& params) override {
    Bstr c(command), q(params);
    INT index = -1;
    Held<IKItem> item;
    return playlist_->PlaylistCommandAdd(c.get(), q.get(), nullptr, &index, item.out());
  }
  HRESULT PlaylistPosSet(int index, double time, double preroll) override {
    return playlist_->PlaylistPosSet(index, time, preroll);
  }
  HRESULT PlaylistRemoveByIndex(int index, int extraCount) override {
    return playlist_->PlaylistRemoveByIndex(index, extraCount);
  }

 private:
  Held<IKPlaylist> playlist_;
  Held<IKProps> props_;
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
