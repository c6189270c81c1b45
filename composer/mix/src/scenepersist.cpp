// Scene set persistence: the scene set document, its separate scene files
// and the "src" paths relative to the document.
#include "mix/scenepersist.h"

#include <cwchar>
#include <mutex>

#include <sys/stat.h>

#include <proptree/nodepath.h>
#include <proptree/services.h>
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
    std::lock_guard<std::recursive_mutex> g(node->NodeLock());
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

HRESULT ScenesLoad(KScenes::SceneList& scenes, XMLParse::CoXMLNode* node, const OLECHAR* path,
                   XMLParse::CoXMLNode* options) {
  if (!node) return E_POINTER;
  const std::u16string document = PathOption(path, options);
  std::unique_lock<std::shared_mutex> g(scenes.Lock());
  scenes.ClearLocked();
  if (TypeIs(node, u"m_scene") || TypeIs(node, u"scene")) {
    if (!document.empty()) NodeSrcPathsRewrite(node, document.c_str(), true);
    return scenes.SceneEnterLocked(node, XMLParse::NodeAttributeStringGet(node, u"name", u""));
  }
  const std::u16string active = XMLParse::NodeAttributeStringGet(node, u"active_scene", u"");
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
    if (!document.empty()) NodeSrcPathsRewrite(scene.Get(), document.c_str(), true);
    scenes.SceneEnterLocked(scene.Get(), XMLParse::NodeAttributeStringGet(child.Get(), u"name", u""));
  }
  if (!active.empty()) scenes.ActivateLocked(active);
  return S_OK;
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
    return ScenesLoad(scenes_, set ? set.Get() : loaded, path, param);
  if (mixer_) mixer_->MixerStreamsLoad(loaded, param);
  if (set) ScenesLoad(scenes_, set.Get(), path, param);
  return S_OK;
}

}  // namespace composer
