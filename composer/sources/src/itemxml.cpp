// Items in command and playlist XML: one entry per item ("file", "live",
// "playlist" or "command"), its breaks nested under "breaks". Parsing and
// writing are the property tree's; this file only says what goes where.
#include <cmath>
#include <map>

#include <proptree/nodepath.h>
#include <proptree/safefile.h>
#include <proptree/timecode.h>
#include <proptree/valueparse.h>
#include <proptree/xmltext.h>
#include <runtime/paths.h>
#include <runtime/runtimeobj.h>
#include <runtime/valuetext.h>

#include "kitem.h"
#include "sources/filesource.h"

using XMLParse::CoXMLNode;
using XMLParse::XMLNodePtr;

namespace {

constexpr const OLECHAR* kShortAttributes[] = {u"path", u"in", u"out", nullptr};
constexpr const OLECHAR* kShortChildren[] = {u"device", u"video", u"audio", nullptr};
constexpr const OLECHAR* kShortDevice[] = {u"video", u"audio", u"ext_audio", u"line-in", nullptr};

bool InList(const OLECHAR* const* list, const std::u16string& name) {
  for (; *list; ++list)
    if (name == *list) return true;
  return false;
}

void AttributesKeepOnly(CoXMLNode* node, const OLECHAR* const* keep) {
  std::vector<std::u16string> names;
  node->NodeAttributeNamesGet(&names);
  for (const std::u16string& n : names)
    if (!InList(keep, n)) node->AttributeRemove(n.c_str());
}

// The short form: "path", "in", "out"; of the children "device" (with its
// four attributes), "video" and "audio", and none at all without "device".
void ShortFormApply(CoXMLNode* entry) {
  AttributesKeepOnly(entry, kShortAttributes);
  const bool device = entry->NodeChildByName(u"device", -1, 0).Get() != nullptr;
  for (XMLNodePtr& child : entry->NodeChildrenGet()) {
    if (!child) continue;
    const std::u16string name = child->NodeNameCopy();
    if (!device || child->IsText() || !InList(kShortChildren, name)) {
      entry->NodeChildDetach(child.Get());
      continue;
    }
    if (name == u"device") AttributesKeepOnly(child.Get(), kShortDevice);
  }
}

bool HasProperties(CoXMLNode* root) { return root->AttributeCount() > 0 || root->NodeHasElementChildren(); }

std::u16string DateText(int64_t time) {
  OLECHAR buffer[kDateTimeTextSize];
  DateTimeFormat(DateTimeFromFileTime(time), buffer, kDateTimeTextSize);
  return buffer;
}

void StartTimeWrite(CCoKItem* item, CoXMLNode* entry) {
  switch (item->StartTypeGet()) {
    case eKST_Auto:
      XMLParse::NodeAttributeStringSet(entry, u"start_time", u"auto");
      break;
    case eKST_Specified:
      XMLParse::NodeAttributeStringSet(entry, u"start_time", DateText(item->StartTimeGet()).c_str());
      break;
    default:
      XMLParse::NodeAttributeRemove(entry, u"start_time");
  }
}

// A date-time text as a local wall-clock time (100 ns); false for text no
// calendar holds.
bool DateTimeRead(const std::u16string& text, int64_t* time) {
  const K_DATETIME dt = DateTimeFromString(text.c_str());
  const int64_t t = DateTimeToFileTime(dt);
  if (t < 0) return false;
  *time = t;
  return true;
}

void PathRewrite(CoXMLNode* entry, CoXMLNode* params) {
  if (!params) return;
  bool haveDoc = false, havePath = false;
  const std::u16string doc = XMLParse::NodeAttributeStringGet(params, u"path", nullptr, &haveDoc);
  const std::u16string media = XMLParse::NodeAttributeStringGet(entry, u"path", nullptr, &havePath);
  if (!haveDoc || doc.empty() || !havePath || media.empty() || UrlSchemeSplit(media.c_str())) return;
  CComBSTR path(media.c_str());
  if (XMLParse::NodeAttributeBoolGet(params, u"export_playlist", false)) {
    CComBSTR copy;
    if (SUCCEEDED(XMLParse::SafeFileCopyInto(media.c_str(), doc.c_str(), copy))) path = copy;
  }
  if (XMLParse::NodeAttributeBoolGet(params, u"relative_path", false) && PathIsAbsolute(doc.c_str()))
    PathMakeRelative(path, doc.c_str());
  XMLParse::NodeAttributeStringSet(entry, u"path", path.m_str ? path.m_str : u"");
}

HRESULT BreaksXmlWrite(CCoKItem* item, CoXMLNode* entry, CoXMLNode* params) {
  std::vector<CComPtr<CCoKItem>> breaks = item->BreaksSnapshot();
  if (breaks.empty()) return S_FALSE;
  XMLNodePtr node = entry->NodeChildByName(u"breaks", -1, 0);
  if (!node) node = entry->NodeChildCreateNamed(u"breaks", -1, nullptr, -1);
  if (!node) return E_OUTOFMEMORY;
  for (CComPtr<CCoKItem>& b : breaks) {
    XMLNodePtr e;
    if (FAILED(ItemXmlWrite(b, node.Get(), params, &e)) || !e) continue;
    if (b->StartTypeGet() == eKST_Specified) {
      XMLParse::NodeAttributeStringSet(e.Get(), u"break_time", DateText(b->StartTimeGet()).c_str());
      XMLParse::NodeAttributeRemove(e.Get(), u"break_pos");
    } else {
      XMLParse::NodeAttributeDoubleSet(e.Get(), u"break_pos", b->BreakPosGet());
      XMLParse::NodeAttributeRemove(e.Get(), u"break_time");
    }
  }
  return S_OK;
}

HRESULT BreaksXmlRead(CCoKItem* item, CoXMLNode* breaks, CoXMLNode* params) {
  item->BreaksRemoveByIndex(0, 32767);
  if (!breaks) return E_INVALIDARG;
  // Inner objects by their written "ref_id": only equal written values
  // share one object (an entry without one gets its own).
  std::map<int64_t, CComPtr<IUnknown>> shared;
  for (XMLNodePtr& entry : breaks->NodeChildrenGet()) {
    if (!entry || entry->IsText()) continue;
    const std::u16string name = entry->NodeNameCopy();
    CComPtr<IKItem> made;
    if (name == u"command") {
      if (FAILED(StreamItemCreate(nullptr, item->AnchorGet(), &made, 0))) continue;
      if (FAILED(ItemXmlRead(made, entry.Get(), params, 0))) continue;
    } else {
      bool haveRef = false;
      const int64_t ref = XMLParse::NodeAttributeInt64Get(entry.Get(), u"ref_id", 0, &haveRef);
      CComPtr<IUnknown> inner;
      bool reused = false;
      if (haveRef) {
        auto it = shared.find(ref);
        if (it != shared.end()) {
          inner = it->second;
          reused = true;
        }
      }
      if (!inner) {
        if (FAILED(ItemInnerCreateByName(name.c_str(), &inner))) continue;
        if (haveRef) shared.emplace(ref, inner);
      }
      if (FAILED(StreamItemCreate(inner, item->AnchorGet(), &made, 0))) continue;
      if (FAILED(ItemXmlRead(made, entry.Get(), params, reused ? 1 : 0))) continue;
      CComQIPtr<IKProps> props(made);
      props->PropsRemove(CComBSTR(u"break_pos"));
      props->PropsRemove(CComBSTR(u"break_time"));
    }
    CCoKItem* b = CCoKItem::FromUnknown(made);
    bool found = false;
    const double pos = XMLParse::NodeAttributeDoubleGet(entry.Get(), u"break_pos", 0, &found);
    if (found) {
      if (!std::isfinite(pos)) continue;  // an undefined place: the entry is skipped
      item->BreakInsert(b, pos, eKST_Off, 0);
    } else {
      const std::u16string when = XMLParse::NodeAttributeStringGet(entry.Get(), u"break_time", nullptr, &found);
      int64_t start = 0;
      if (!found || !DateTimeRead(when, &start)) continue;
      item->BreakInsert(b, 0, eKST_Specified, start);
    }
    item->BreakRelease(b, 0);
  }
  item->BreaksUpdate(nullptr);
  return S_OK;
}

}  // namespace

std::vector<CComPtr<CCoKItem>> CCoKItem::BreaksSnapshot() {
  std::vector<CComPtr<CCoKItem>> out;
  CritSecGuard g(m_breaksLock.Section());
  for (auto& [key, item] : m_breaks) out.push_back(item);
  return out;
}

HRESULT ItemInnerCreateByName(const OLECHAR* name, IUnknown** inner) {
  if (!inner) return E_POINTER;
  *inner = nullptr;
  if (!name) return E_FAIL;
  if (std::u16string_view(name) == u"file") return FileSourceCreate(IID_IUnknown, reinterpret_cast<void**>(inner), 0);
  const CLSID* clsid = nullptr;
  if (std::u16string_view(name) == u"playlist") clsid = &CLSID_KPlaylist;
  else if (std::u16string_view(name) == u"live") clsid = &CLSID_KLive;
  else return E_FAIL;
  CComPtr<IKObject> object;
  const HRESULT hr = ObjectCreateInstance(&object, *clsid);
  if (FAILED(hr)) return hr;
  return object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(inner));
}

HRESULT ItemXmlWrite(IKItem* item, CoXMLNode* parent, CoXMLNode* params, XMLNodePtr* entryOut) {
  if (entryOut) entryOut->Clear();
  CCoKItem* self = CCoKItem::FromUnknown(item);
  if (!self || !parent) return E_INVALIDARG;
  const bool shortXml = params && XMLParse::NodeAttributeBoolGet(params, u"short_xml", false);
  XMLNodePtr root = self->PropsRootGet();
  XMLNodePtr entry;
  if (self->IsCommand()) {
    CComBSTR command, param;
    CComPtr<IUnknown> target;
    self->CommandCopy(command, param, target);
    if (command.Length() == 0) return E_UNEXPECTED;
    SynchroGuard guard(self->PropsLock(), false, "ItemXmlWrite");
    const bool shortForm = param.Length() > 0 || !HasProperties(root.Get());
    entry = parent->NodeChildCreateNamed(u"command", -1, nullptr, -1);
    if (!entry) return E_OUTOFMEMORY;
    if (shortForm) {
      if (param.Length() > 0) XMLParse::NodeAttributeStringSet(entry.Get(), u"param", param);
    } else {
      root->NodeCopyTo(entry.Get(), false, eKUT_ClearDest, nullptr);
    }
    entry->NodeTextAppend(command.m_str);
  } else {
    CComPtr<IUnknown> inner;
    item->ItemInnerGet(&inner);
    CComQIPtr<IKPersist> persist(inner);
    if (!persist) return E_NOINTERFACE;
    CComBSTR xml;
    HRESULT hr = persist->PersistSaveToString(nullptr, &xml, nullptr);
    if (FAILED(hr)) return hr;
    entry = parent->NodeChildCreateNamed(u"item", -1, nullptr, -1);
    if (!entry) return E_OUTOFMEMORY;
    if (xml.Length() > 0) XMLParse::NodeParseText(entry.Get(), xml);
    XMLParse::NodeAttributeRemove(entry.Get(), u"info::path");
    if (shortXml) ShortFormApply(entry.Get());
    eKItemType type = eKPIT_File;
    item->ItemTypeGet(&type);
    entry->NodeNameSet(type == eKPIT_Live ? u"live" : type == eKPIT_Playlist ? u"playlist" : u"file");
    if (!shortXml) {
      const int64_t ref = static_cast<int64_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(inner.p)));
      XMLParse::NodeAttributeInt64Set(entry.Get(), u"ref_id", &ref);
      SynchroGuard guard(self->PropsLock(), false, "ItemXmlWrite");
      if (HasProperties(root.Get())) {
        XMLNodePtr props = entry->NodeChildCreateNamed(u"kitem_props", -1, nullptr, -1);
        if (props) root->NodeCopyTo(props.Get(), false, eKUT_ClearDest, nullptr);
      }
    }
    PathRewrite(entry.Get(), params);
    BreaksXmlWrite(self, entry.Get(), params);
  }
  StartTimeWrite(self, entry.Get());
  if (entryOut) *entryOut = entry;
  return S_OK;
}

HRESULT ItemXmlRead(IKItem* item, CoXMLNode* entry, CoXMLNode* params, int keepInner) {
  CCoKItem* self = CCoKItem::FromUnknown(item);
  if (!self || !entry) return E_INVALIDARG;
  XMLNodePtr root = self->PropsRootGet();
  if (self->IsCommand()) {
    std::u16string command;
    entry->NodeTextGet(0, &command);
    if (command.empty()) return E_UNEXPECTED;
    std::u16string param;
    const int children = entry->NodeChildCountGet();
    bool haveParam = false;
    if (entry->AttributeCount() == 1 && children <= 1)
      param = XMLParse::NodeAttributeStringGet(entry, u"param", nullptr, &haveParam);
    if (!haveParam) {
      SynchroGuard guard(self->PropsLock(), true, "ItemXmlRead");
      entry->NodeCopyTo(root.Get(), false, eKUT_ClearDest, nullptr);
      for (XMLNodePtr& child : root->NodeChildrenGet())
        if (child && child->IsText()) root->NodeChildDetach(child.Get());
      for (const OLECHAR* n : {u"start_time", u"break_pos", u"break_time"}) root->AttributeRemove(n);
    }
    self->CommandSetRaw(command.c_str(), haveParam ? param.c_str() : nullptr);
  } else {
    std::u16string paramText;
    if (params) XMLParse::NodeSaveText(params, &paramText);
    if (!keepInner) {
      CComPtr<IUnknown> inner;
      item->ItemInnerGet(&inner);
      CComQIPtr<IKPersist> persist(inner);
      if (!persist) return E_NOINTERFACE;
      // The inner object gets its own description: the item's parts stay out.
      XMLNodePtr own(u"file", nullptr, nullptr);
      entry->NodeCopyTo(own.Get(), true, eKUT_ClearDest, nullptr);
      for (const OLECHAR* n : {u"ref_id", u"start_time", u"break_pos", u"break_time"}) own->AttributeRemove(n);
      for (const OLECHAR* n : {u"kitem_props", u"breaks"}) XMLParse::NodeChildRemoveByPath(own.Get(), n);
      std::u16string xml;
      HRESULT hr = XMLParse::NodeSaveText(own.Get(), &xml);
      if (FAILED(hr)) return hr;
      hr = persist->PersistLoad(nullptr, CComBSTR(xml.c_str()), params ? CComBSTR(paramText.c_str()) : nullptr);
      if (FAILED(hr)) return hr;
    }
    if (XMLNodePtr props = entry->NodeChildByName(u"kitem_props", -1, 0); props) {
      SynchroGuard guard(self->PropsLock(), true, "ItemXmlRead");
      props->NodeCopyTo(root.Get(), false, eKUT_ClearDest, nullptr);
      for (const OLECHAR* n : {u"pause_in", u"pause_out", u"stop_in", u"stop_out"})
        root->AttributeSet(n, -1, u"", false);
    }
    if (XMLNodePtr breaks = entry->NodeChildByName(u"breaks", -1, 0); breaks)
      BreaksXmlRead(self, breaks.Get(), params);
  }
  bool found = false;
  const std::u16string start = XMLParse::NodeAttributeStringGet(entry, u"start_time", nullptr, &found);
  int64_t time = 0;
  if (!found) self->StartSet(eKST_Off, self->StartTimeGet());
  else if (_wcsicmp(start.c_str(), u"auto") == 0) self->StartSet(eKST_Auto, self->StartTimeGet());
  else if (DateTimeRead(start, &time)) self->StartSet(eKST_Specified, time);
  else self->StartSet(eKST_Off, self->StartTimeGet());  // a time no calendar holds
  self->UpdatePlayTime(true, false);
  return S_OK;
}
