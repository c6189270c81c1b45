// The mixer description of a scene: its "background" and its
// "mixer_streams", read into the composer's stream list and written from it.
//
// Loading follows the stream list's rules (composer/streamlist.h): the
// inner objects are made, read and started with no composer lock held; only
// the list's change (append, the record's start, the "connect" ticket) is
// decided under the add lock and the streams lock; the output is attached
// and the events go after both. Saving walks a copy of the list, since every
// item writes itself through its inner object.
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include <proptree/nodepath.h>

#include "kcomposer.h"

namespace {

// The kind of a "mixer_streams" child without regard to case, as the
// inner object's maker names it; null for a kind no stream has.
const OLECHAR* StreamKindOf(const std::u16string& name) {
  for (const OLECHAR* kind : {u"file", u"playlist", u"live"})
    if (_wcsicmp(name.c_str(), kind) == 0) return kind;
  return nullptr;
}

}  // namespace

HRESULT CCoKComposer::MixerLoadXML(XMLParse::CoXMLNode* scene, XMLParse::CoXMLNode* options) {
  if (!scene) return E_INVALIDARG;
  const bool add = options && XMLParse::NodeAttributeBoolGet(options, u"add", false);
  if (!add) StreamsRemoveByIndex(0, 32767, 0);
  // The background's own load says S_FALSE with "add" or nothing to load;
  // its failures leave the background as it was and skip it only.
  BackgroundStreamLoad(scene, options);

  XMLParse::XMLNodePtr list = scene->NodeChildByName(u"mixer_streams", -1, 0);
  if (!list) return S_OK;
  // The inner objects of this load by their written "ref_id", each set by
  // the first child listed with it: only children that carry equal values
  // share one object (a child without one gets its own, or every
  // unnumbered child would land in one object).
  std::map<uint32_t, CComPtr<IUnknown>> shared;
  for (XMLParse::XMLNodePtr& child : list->NodeChildrenGet()) {
    if (!child || child->IsText()) continue;
    const OLECHAR* kind = StreamKindOf(child->NodeNameCopy());
    if (!kind) continue;
    bool numbered = false;
    const uint32_t ref = XMLParse::NodeAttributeUIntGet(child.Get(), u"ref_id", 0, &numbered);
    CComPtr<IUnknown> inner;
    if (numbered) {
      auto it = shared.find(ref);
      if (it != shared.end()) inner = it->second;
    }
    const bool reused = inner != nullptr;
    if (!reused && (FAILED(ItemInnerCreateByName(kind, &inner)) || !inner)) continue;
    // A failure closes what this child made; an object a stream listed by
    // this load already keeps stays open.
    auto drop = [&](CCoKItem* item) {
      if (reused) return;
      if (item) StreamItemClose(item, u"Mixer_LoadXML", false);
      else if (CComQIPtr<IKObject> object(inner); object) object->ObjectClose();
    };
    CComPtr<IKItem> made;
    CComPtr<CCoKItem> item;
    if (SUCCEEDED(StreamItemCreate(inner, m_anchor, &made.p, 1)) && made) item = CCoKItem::FromUnknown(made);
    if (!item) {
      drop(nullptr);
      continue;
    }
    HRESULT hr = ItemXmlRead(made, child.Get(), options, reused ? 1 : 0);
    if (SUCCEEDED(hr)) hr = item->ItemPlay(false, -1);
    if (FAILED(hr)) {
      drop(item);
      continue;
    }

    std::u16string id = XMLParse::NodeAttributeStringGet(child.Get(), u"stream_id", u"");
    bool listed = false, attach = false;
    uint64_t ticket = 0;
    {
      CritSecGuard addGuard(m_streams.AddLock().Section());
      SynchroGuard g(m_streams.Lock(), true, "Mixer_LoadXML");
      // A child without an identifier takes the first free automatic one,
      // as a stream added without one does.
      for (int counter = 0; id.empty(); ++counter) {
        id = composer::StreamAutoId(counter);
        if (m_streams.FindById(id.c_str()) >= 0) id.clear();
      }
      if (m_streams.FindById(id.c_str()) < 0) {
        composer::StreamEntry entry;
        entry.id = id.c_str();
        entry.item = item;
        m_streams.Entries().push_back(std::move(entry));
        item->PropsSet(CComBSTR(u"stream_id"), CComBSTR(id.c_str()));
        listed = true;
        const eKState state = StateGet();
        if (state == eKS_Paused || state == eKS_Running) {
          composer::RecordAttach(composer::MixStreamGet(item, true), true, -1);
          attach = true;
          ticket = m_streams.Events().Reserve();
        }
      }
    }
    if (!listed) {
      // The identifier is taken: the stream there stays, the new item goes.
      drop(item);
      continue;
    }
    if (numbered && !reused) shared.emplace(ref, inner);
    if (attach) StreamOutputAttachChecked(item, ticket);
  }
  StreamEventsDeliver();
  return S_OK;
}

HRESULT CCoKComposer::MixerSaveXML(XMLParse::CoXMLNode* scene, XMLParse::CoXMLNode* options) {
  if (!scene) return E_INVALIDARG;
  const std::vector<composer::StreamEntry> entries = m_streams.Snapshot();
  if (entries.empty()) return S_FALSE;
  XMLParse::XMLNodePtr list = scene->NodeChildByName(u"mixer_streams", -1, 0);
  if (!list) list = scene->NodeChildCreateNamed(u"mixer_streams", -1, nullptr, -1);
  if (!list) return E_OUTOFMEMORY;
  for (const composer::StreamEntry& e : entries) {
    XMLParse::XMLNodePtr written;
    if (FAILED(ItemXmlWrite(e.item, list.Get(), options, &written)) || !written) continue;
    XMLParse::NodeAttributeStringSet(written.Get(), u"stream_id", e.id.m_str ? e.id.m_str : u"");
  }
  return S_OK;
}
