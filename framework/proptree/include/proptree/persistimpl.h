// The persistence part of a class: IKPersist (save to a file or a string,
// load from either) and IPersistStream (one record: a 32-bit byte count and
// the UTF-16LE XML text with its terminating zero) over the class's hooks.
//
// T supplies, called directly:
//   XMLNodePtr PersistNodeGet();   (empty: fresh working nodes are used)
//   HRESULT ObjectConfigSave(const OLECHAR* object, CoXMLNode* target, const OLECHAR* path, CoXMLNode* param);
//   HRESULT ObjectConfigLoad(const OLECHAR* object, CoXMLNode* loaded, const OLECHAR* path, CoXMLNode* param);
// and optionally HRESULT PersistClassIdGet(CLSID*) for GetClassID (E_NOTIMPL
// otherwise). T's interface map lists IKPersist and IPersistStream.
#pragma once

#include <objidl.h>
#include <oleauto.h>

#include <string>

#include "proptree/persist.h"

namespace XMLParse {

template <class T, class NodePtr = XMLNodePtr>
class IKPersistImpl : public IKPersist, public IPersistStream {
 public:
  // --- IKPersist ---
  STDMETHOD(PersistSaveToFile)(BSTR object, BSTR fileName, BSTR saveParam) override {
    Hooks h(Self());
    return XMLParse::PersistSaveToFile(h, object, fileName, saveParam);
  }
  STDMETHOD(PersistSaveToString)(BSTR object, BSTR* xml, BSTR saveParam) override {
    if (!xml) return E_POINTER;
    Hooks h(Self());
    std::u16string text;
    const HRESULT hr = XMLParse::PersistSaveToString(h, object, &text, saveParam);
    if (FAILED(hr)) return hr;
    *xml = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *xml ? S_OK : E_OUTOFMEMORY;
  }
  STDMETHOD(PersistLoad)(BSTR object, BSTR xmlOrFile, BSTR loadParam) override {
    Hooks h(Self());
    return XMLParse::PersistLoad(h, object, xmlOrFile, loadParam);
  }

  // --- IPersistStream ---
  STDMETHOD(GetClassID)(CLSID* classId) override {
    if (!classId) return E_POINTER;
    if constexpr (requires(T& t, CLSID* c) { t.PersistClassIdGet(c); }) {
      return Self().PersistClassIdGet(classId);
    } else {
      return E_NOTIMPL;
    }
  }
  STDMETHOD(IsDirty)() override { return dirty_ ? S_OK : S_FALSE; }
  STDMETHOD(Load)(IStream* stream) override {
    if (!stream) return E_POINTER;
    std::u16string text;
    const HRESULT hr = PersistRecordRead(stream, &text);
    if (FAILED(hr)) return hr;
    Hooks h(Self());
    return XMLParse::PersistLoad(h, nullptr, text.c_str(), nullptr);
  }
  STDMETHOD(Save)(IStream* stream, BOOL clearDirty) override {
    if (!stream) return E_POINTER;
    std::u16string text;
    Hooks h(Self());
    HRESULT hr = XMLParse::PersistSaveToString(h, nullptr, &text, nullptr);
    if (FAILED(hr)) return hr;
    if (clearDirty) dirty_ = false;
    return PersistRecordWrite(stream, text);
  }
  STDMETHOD(GetSizeMax)(ULARGE_INTEGER* size) override {
    if (!size) return E_POINTER;
    std::u16string text;
    Hooks h(Self());
    const HRESULT hr = XMLParse::PersistSaveToString(h, nullptr, &text, nullptr);
    if (FAILED(hr)) return hr;
    size->QuadPart = text.size() * 2 + 16;
    return S_OK;
  }

 protected:
  bool dirty_ = false;

 private:
  T& Self() { return static_cast<T&>(*this); }

  class Hooks : public PersistHooks {
   public:
    explicit Hooks(T& owner) : owner_(owner) {}
    XMLNodePtr PersistNodeGet() override { return owner_.PersistNodeGet(); }
    HRESULT ObjectConfigSave(const OLECHAR* object, CoXMLNode* target, const OLECHAR* path, CoXMLNode* param) override {
      return owner_.ObjectConfigSave(object, target, path, param);
    }
    HRESULT ObjectConfigLoad(const OLECHAR* object, CoXMLNode* loaded, const OLECHAR* path, CoXMLNode* param) override {
      return owner_.ObjectConfigLoad(object, loaded, path, param);
    }

   private:
    T& owner_;
  };
};

}  // namespace XMLParse
