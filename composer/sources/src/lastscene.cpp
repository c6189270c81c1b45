// The composer's last-scene file.
#include "sources/lastscene.h"

#include <string>

#include <atlbase.h>

#include <proptree/safefile.h>
#include <runtime/paths.h>
#include <runtime/valuetext.h>
#include <typelib/nodes.h>
#include <typelib/objects.h>
#include <win32/text.h>

namespace {

CComBSTR Prop(IKProps* props, const OLECHAR* name) {
  CComBSTR value;
  if (props->PropsGet(CComBSTR(name), &value) != S_OK) value.Empty();
  return value;
}

}  // namespace

HRESULT LastSceneSave(IUnknown* composer) {
  CComQIPtr<IKProps> props(composer);
  CComQIPtr<IKPersist> persist(composer);
  if (!props || !persist) return E_NOINTERFACE;
  const CComBSTR save = Prop(props, u"last_scene.save");
  if (save.Length() > 0 && !(wcstol(save, nullptr, 10) > 0)) return S_FALSE;
  CComBSTR path = Prop(props, u"last_scene.path");
  if (path.Length() == 0) return S_FALSE;
  if (!PathResolveFromModule(path, 0)) return E_INVALIDARG;
  HRESULT hr = XMLParse::SafeTargetCheck(path);
  if (FAILED(hr)) return hr;  // a path the rule refuses is skipped
  CComBSTR xml;
  hr = persist->PersistSaveToString(CComBSTR(u"scenes"), &xml, nullptr);
  if (FAILED(hr)) return hr;
  const std::u16string_view text(xml.m_str ? xml.m_str : u"", xml.Length());
  if (BoolTextParse(Prop(props, u"last_scene.unicode"))) {
    std::string bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t c : text) {
      bytes += static_cast<char>(c & 0xFF);
      bytes += static_cast<char>(c >> 8);
    }
    return XMLParse::SafeFileReplace(path, bytes.data(), bytes.size());
  }
  const std::string bytes = caldre::Utf16ToUtf8(text);
  return XMLParse::SafeFileReplace(path, bytes.data(), bytes.size());
}
