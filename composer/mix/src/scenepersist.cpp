// Scene set persistence: the scene set document, its separate scene files
// and the "src" paths relative to the document.
#include "mix/scenepersist.h"

#include <algorithm>
#include <cwchar>
#include <mutex>
#include <vector>

#include <sys/stat.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <runtime/namehash.h>
#include <runtime/paths.h>
#include <win32/text.h>

namespace composer {

namespace {

std::u16string PathOption(const OLECHAR* path, XMLParse::CoXMLNode* options) {
  if (path && *path) return path;
  return options ? XMLParse::NodeAttributeStringGet(options, u"path", u"") : std::u16string();
}

bool OptionBool(XMLParse::CoXMLNode* options, const OLECHAR* name) {
  return options && XMLParse::NodeAttributeBoolGet(options, name, false);
}

bool TypeIs(XMLParse::CoXMLNode* node, const OLECHAR* type) {
  const OLECHAR* list[] = {type, nullptr};
  return node && node->NodeNameInList(list) == 0;
}

}  // namespace

void NodeSrcPathsRewrite(XMLParse::CoXMLNode* node, const OLECHAR* base, bool absolute) {
  if (!node || node->IsText() || !base || !*base) return;
  {
    // By position, with case: "SRC" or "source" stay as they are.
    std::lock_guard<XMLParse::NodeMutex> g(node->NodeLock());
    std::u16string name, value;
    for (int i = 0; node->AttributeNameByIndex(i, &name); ++i) {
      if (name != u"src" || !node->AttributeValueByIndex(i, &value)) continue;
      CComBSTR path(value.c_str());
      const bool changed = absolute ? PathMakeAbsolute(path, base) : PathMakeRelative(path, base);
      if (changed && path.m_str) node->AttributeTextSetAt(i, path.m_str);
    }
  }
  for (XMLParse::XMLNodePtr& c : node->NodeChildrenGet()) NodeSrcPathsRewrite(c.Get(), base, absolute);
}

std::u16string SceneFilePath(const std::u16string& document, const std::u16string& id) {
  const OLECHAR* name = PathFileNameGet(document.c_str());
  const std::u16string folder = document.substr(0, static_cast<size_t>(name - document.c_str()));
  std::u16string stem(name);
  const OLECHAR* ext = PathExtensionFind(stem.c_str());
  stem.resize(static_cast<size_t>(ext - stem.c_str()));
  std::u16string reduced;
  for (OLECHAR c : id)
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'-')
      reduced += c;
  return folder + stem + u"/" + stem + u"_" + reduced + u".xml";
}

HRESULT ScenesSave(KScenes::SceneList& scenes, XMLParse::CoXMLNode* node, const OLECHAR* path,
                   XMLParse::CoXMLNode* options) {
  if (!node) return E_POINTER;
  std::shared_lock<std::shared_mutex> g(scenes.Lock());
  node->NodeNameSet(u"m_scenes");
  const auto& list = scenes.ScenesLocked();
  if (KScenes::ElementPtr active = scenes.ActiveSceneGetLocked()) {
    const std::u16string* id = nullptr;
    for (const auto& s : list)
      if (s.second == active) id = &s.first;
    if (!id) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    XMLParse::NodeAttributeStringSet(node, u"active_scene", id->c_str());
  }
  const std::u16string document = PathOption(path, options);
  const bool separate = OptionBool(options, u"separate_files") && !document.empty();
  for (const auto& [id, root] : list) {
    XMLParse::XMLNodePtr child = node->NodeChildCreateNamed(u"m_scene", -1, nullptr, -1);
    if (!child) return E_OUTOFMEMORY;
    if (separate) {
      const std::u16string file = SceneFilePath(document, id);
      const std::u16string folder = file.substr(0, file.rfind(u'/'));
      ::mkdir(caldre::Utf16ToUtf8(folder).c_str(), 0755);
      XMLParse::NodeAttributeStringSet(child.Get(), u"src", file.c_str());
      XMLParse::NodeSaveToFile(root.Get(), file.c_str(), OptionBool(options, u"unicode"));
    } else {
      root->NodeCopyTo(child.Get(), true, eKUT_ClearDest, nullptr);
      if (!document.empty()) NodeSrcPathsRewrite(child.Get(), document.c_str(), false);
    }
    XMLParse::NodeAttributeStringSet(child.Get(), u"name", id.c_str());
  }
  return S_OK;
}

namespace {

// Where a load's scenes come from: each made ready before the list is
// touched, so that a failure leaves the list as it was.
struct SceneEntry {
  KScenes::ElementPtr root;
  std::u16string name;
};

// A root read for its scene (SceneRootMaker) is taken over when `takeOver`
// is set; any other content is copied into a new root.
HRESULT SceneEntryMake(XMLParse::CoXMLNode* content, bool takeOver, const std::u16string& document,
                       std::u16string name, std::vector<SceneEntry>& entries) {
  KScenes::ElementPtr root;
  if (takeOver) {
    root = KScenes::ElementPtr(XMLParse::XMLNodePtr(content));
    if (root && !root->NodeParentGet()) root = KScenes::ElementPtr();  // only roots read below the set
  }
  if (!root) {
    const HRESULT hr = KScenes::SceneList::SceneRootMake(content, &root);
    if (FAILED(hr)) return hr;
  }
  if (!document.empty()) NodeSrcPathsRewrite(root.Get(), document.c_str(), true);
  try {
    entries.push_back({std::move(root), std::move(name)});
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT ScenesLoadTree(KScenes::SceneList& scenes, XMLParse::CoXMLNode* node, const OLECHAR* path,
                       XMLParse::CoXMLNode* options, bool takeOver) {
  if (!node) return E_POINTER;
  const std::u16string document = PathOption(path, options);
  std::vector<SceneEntry> entries;
  std::u16string active;
  if (TypeIs(node, u"m_scene") || TypeIs(node, u"scene")) {
    const HRESULT hr =
        SceneEntryMake(node, false, document, XMLParse::NodeAttributeStringGet(node, u"name", u""), entries);
    if (FAILED(hr)) return hr;
  } else {
    active = XMLParse::NodeAttributeStringGet(node, u"active_scene", u"");
    bool tookOver = false;
    for (XMLParse::XMLNodePtr& child : node->NodeChildrenGet()) {
      if (child->IsText() || !TypeIs(child.Get(), u"m_scene")) continue;
      XMLParse::XMLNodePtr scene = child;
      bool hasSrc = false;
      const std::u16string src = XMLParse::NodeAttributeStringGet(child.Get(), u"src", nullptr, &hasSrc);
      if (hasSrc && !child->NodeHasElementChildren() && child->NodeChildCountGet() == 0) {
        XMLParse::XMLNodePtr loaded;
        if (SUCCEEDED(XMLParse::XMLNodeCreate(&loaded)) && loaded &&
            SUCCEEDED(XMLParse::NodeLoadFile(loaded.Get(), src.c_str())))
          scene = loaded;
      }
      const bool take = takeOver && scene == child;
      const HRESULT hr = SceneEntryMake(scene.Get(), take, document,
                                        XMLParse::NodeAttributeStringGet(child.Get(), u"name", u""), entries);
      if (FAILED(hr)) return hr;
      tookOver = tookOver || take;
    }
    // The roots taken over leave the tree they were read in.
    if (tookOver) node->NodeChildrenRemove(nullptr, nullptr);
  }
  std::unique_lock<std::shared_mutex> g(scenes.Lock());
  scenes.ClearLocked();
  for (SceneEntry& e : entries) scenes.SceneAdoptLocked(e.root, e.name);
  if (!active.empty()) scenes.ActivateLocked(active);
  return S_OK;
}

bool NameIs(std::u16string_view name, std::u16string_view wanted) {
  return name.size() == wanted.size() && NameKeyEqual(wanted.data(), name.data(), static_cast<int>(name.size()), true);
}

std::u16string CutAtZero(const std::u16string& s) { return std::u16string(s.c_str()); }

// A scene root written as ScenesSave's copy of it is: "src" made relative to
// the document, and "name" (the first attribute of that name in any case,
// else a new last one) the scene's ID.
class SceneWriteFilter final : public XMLParse::NodeWriteFilter {
 public:
  SceneWriteFilter(const std::u16string& id, const std::u16string& document)
      : id_(CutAtZero(id)), document_(document) {}
  bool ValueEdit(XMLParse::CoXMLNode*, int level, std::u16string_view name, std::u16string_view value,
                 std::u16string& text) override {
    if (level == kRootLevel && !named_ && NameIs(name, u"name")) {
      named_ = true;
      text = id_;
      return true;
    }
    if (document_.empty() || name != u"src") return false;
    CComBSTR path(std::u16string(value).c_str());
    if (!PathMakeRelative(path, document_.c_str()) || !path.m_str) return false;
    text = path.m_str;
    return true;
  }
  bool AttributeAppend(XMLParse::CoXMLNode*, int level, std::u16string& name, std::u16string& value) override {
    if (level != kRootLevel || named_) return false;
    name = u"name";
    value = id_;
    return true;
  }

  static constexpr int kRootLevel = 1;

 private:
  std::u16string id_;
  const std::u16string& document_;
  bool named_ = false;
};

}  // namespace

HRESULT ScenesLoad(KScenes::SceneList& scenes, XMLParse::CoXMLNode* node, const OLECHAR* path,
                   XMLParse::CoXMLNode* options) {
  return ScenesLoadTree(scenes, node, path, options, false);
}

HRESULT ScenesLoadText(KScenes::SceneList& scenes, const OLECHAR* text, const OLECHAR* path,
                       XMLParse::CoXMLNode* options) {
  if (!text) return E_INVALIDARG;
  XMLParse::XMLNodePtr doc;
  if (FAILED(XMLParse::XMLNodeCreate(&doc)) || !doc) return E_OUTOFMEMORY;
  SceneRootMaker maker;
  const HRESULT hr = XMLParse::NodeParseTextWith(doc.Get(), text, &maker);
  if (FAILED(hr)) return hr;
  return ScenesLoadTree(scenes, doc.Get(), path, options, true);
}

HRESULT ScenesSaveText(KScenes::SceneList& scenes, std::u16string* text, const OLECHAR* path,
                       XMLParse::CoXMLNode* options) {
  if (!text) return E_POINTER;
  text->clear();
  std::shared_lock<std::shared_mutex> g(scenes.Lock());
  const auto& list = scenes.ScenesLocked();
  std::u16string out = u"<m_scenes";
  if (KScenes::ElementPtr active = scenes.ActiveSceneGetLocked()) {
    const std::u16string* id = nullptr;
    for (const auto& s : list)
      if (s.second == active) id = &s.first;
    if (!id) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    out += u" active_scene=";
    XMLParse::AttributeValueQuotedWrite(out, id->c_str());
  }
  if (list.empty()) {
    out += u"/>";
    *text = std::move(out);
    return S_OK;
  }
  out += u'>';
  const std::u16string document = PathOption(path, options);
  const bool separate = OptionBool(options, u"separate_files") && !document.empty();
  for (const auto& [id, root] : list) {
    out += u"\r\n";
    if (separate) {
      const std::u16string file = SceneFilePath(document, id);
      const std::u16string folder = file.substr(0, file.rfind(u'/'));
      ::mkdir(caldre::Utf16ToUtf8(folder).c_str(), 0755);
      XMLParse::NodeSaveToFile(root.Get(), file.c_str(), OptionBool(options, u"unicode"));
      out += u"\t<m_scene src=";
      XMLParse::AttributeValueQuotedWrite(out, file.c_str());
      out += u" name=";
      XMLParse::AttributeValueQuotedWrite(out, id.c_str());
      out += u"/>";
    } else {
      SceneWriteFilter filter(id, document);
      XMLParse::NodeWriteXmlFiltered(root.Get(), out, SceneWriteFilter::kRootLevel, &filter);
    }
  }
  out += u"\r\n</m_scenes>";
  *text = std::move(out);
  return S_OK;
}

HRESULT SceneRootMaker::ChildMake(XMLParse::CoXMLNode* parent, int depth, const std::u16string& tag,
                                  XMLParse::XMLNodePtr* child) {
  if (tag != u"m_scene" || !(depth == 0 || (depth == 1 && TypeIs(parent, u"m_scenes")))) return S_FALSE;
  KScenes::ElementPtr root;
  if (FAILED(KScenes::ElementCreate(&root, nullptr, nullptr, u"id")) || !root) return E_OUTOFMEMORY;
  *child = std::move(root);
  return S_OK;
}

bool SceneRootMaker::AttributesRead(XMLParse::CoXMLNode* node, const OLECHAR* body, const OLECHAR* end) {
  // Only a node with an ID attribute whose tag also holds a name that folds
  // to it without being it reads otherwise than a plain node: the copy of a
  // plain node takes the first of such names with the last value.
  const OLECHAR* naming = node->NamingAttribute();
  if (!naming || !*naming) return false;
  // For a name in lower-case ASCII ("id"), another name that folds to it
  // holds a capital or a unit beyond ASCII: text without either has none.
  const size_t n = std::char_traits<char16_t>::length(naming);
  auto plainUnit = [](OLECHAR c) { return c < 0x80 && !(c >= u'A' && c <= u'Z'); };
  const OLECHAR* p = body;
  if (std::all_of(naming, naming + n, plainUnit)) {
#if defined(__SSE2__)
    // 8 units at a time: capitals ('A' + k below 26) and units from 0x80 on,
    // compared without sign by moving the range to the bottom of the signed
    // one.
    const __m128i bias = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i capitals = _mm_set1_epi16(static_cast<short>(0x8000 + 26));
    const __m128i ascii = _mm_set1_epi16(static_cast<short>(0x8000 + 0x80));
    for (; end - p >= 8; p += 8) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i capital =
          _mm_cmplt_epi16(_mm_xor_si128(_mm_sub_epi16(x, _mm_set1_epi16(u'A')), bias), capitals);
      const __m128i beyond = _mm_cmplt_epi16(_mm_xor_si128(x, bias), ascii);
      if (_mm_movemask_epi8(_mm_or_si128(capital, _mm_xor_si128(beyond, _mm_set1_epi16(-1))))) break;
    }
#endif
    while (p < end && plainUnit(*p)) ++p;
    if (p == end) return false;
  }
  bool other = false;
  for (p = body; !other && p + n <= end; ++p) {
    const OLECHAR c = *p;
    if (c < 0x80 && (c | 0x20) != (naming[0] | 0x20)) continue;
    other = NameKeyEqual(naming, p, static_cast<int>(n), true) && std::u16string_view(p, n) != naming;
  }
  if (!other) return false;
  XMLParse::XMLNodePtr plain(u"a", nullptr, nullptr);
  if (!plain) return false;
  const OLECHAR* stop = end;
  XMLParse::NodeAttributesParse(plain.Get(), body, &stop, false, eKUT_Update, false);
  std::vector<XMLParse::CoXMLNode::AttributePair> pairs;
  plain->NodeAttributesSnapshot(pairs, nullptr);
  for (const auto& a : pairs) node->AttributeSet(a.name.c_str(), -1, a.value.c_str(), false, -1);
  return true;
}

HRESULT ComposerPersist::ObjectConfigSave(const OLECHAR* object, XMLParse::CoXMLNode* target, const OLECHAR* path,
                                          XMLParse::CoXMLNode* param) {
  if (object && _wcsicmp(object, u"scenes") == 0) return ScenesSave(scenes_, target, path, param);
  // The whole configuration: the mixer streams, then the scene set.
  if (!target) return E_POINTER;
  if (mixer_) mixer_->MixerStreamsSave(target, param);
  XMLParse::XMLNodePtr set = XMLParse::NodeByPathFind(target, u"m_scenes", true);
  if (!set) return E_OUTOFMEMORY;
  ScenesSave(scenes_, set.Get(), path, param);
  return S_OK;
}

HRESULT ComposerPersist::ObjectConfigLoad(const OLECHAR* object, XMLParse::CoXMLNode* loaded, const OLECHAR* path,
                                          XMLParse::CoXMLNode* param) {
  if (!loaded) return E_POINTER;
  XMLParse::XMLNodePtr set = loaded->NodeChildByName(u"m_scenes", -1, 0);
  if ((object && _wcsicmp(object, u"scenes") == 0) || TypeIs(loaded, u"m_scenes"))
    return ScenesLoadTree(scenes_, set ? set.Get() : loaded, path, param, true);
  if (mixer_) mixer_->MixerStreamsLoad(loaded, param);
  if (set) ScenesLoadTree(scenes_, set.Get(), path, param, true);
  return S_OK;
}

HRESULT ComposerPersist::ObjectConfigSaveText(const OLECHAR* object, std::u16string* xml, const OLECHAR* path,
                                              XMLParse::CoXMLNode* param) {
  if (!object || _wcsicmp(object, u"scenes") != 0) return E_NOTIMPL;
  return ScenesSaveText(scenes_, xml, path, param);
}

}  // namespace composer
