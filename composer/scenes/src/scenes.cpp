// The scene list: IDs, defaults, adding, removing and activating scenes.
#include "scenes/scenes.h"

#include <cstdio>
#include <cwchar>
#include <mutex>

#include <object/propsutil.h>
#include <proptree/nodepath.h>
#include <proptree/persist.h>
#include <proptree/schema.h>
#include <proptree/services.h>
#include <proptree/xmltext.h>
#include <runtime/paths.h>

namespace KScenes {

namespace {

constexpr OLECHAR kRootName[] = u"m_scene";
constexpr int kIdCounterLimit = 32767;
constexpr size_t kFileNameLimit = 2600;
constexpr int kSchemaResource = 201;  // the module schema, type "XML"
const OLECHAR* const kKeepOnActivation[] = {u"src_props", nullptr};

std::u16string Bstr(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : std::u16string(); }

// The parameter text as a free-standing "k-param" element.
ElementPtr ParamsRead(BSTR text) {
  ElementPtr params;
  ElementCreate(&params, u"k-param", nullptr, nullptr);
  if (params && text) XMLParse::NodeAttributesParse(params.Get(), text, nullptr, false, eKUT_Update, true);
  return params;
}

bool ParamBool(const ElementPtr& params, const OLECHAR* name, bool fallback) {
  return params ? XMLParse::NodeAttributeBoolGet(params.Get(), name, fallback) : fallback;
}

// A text that names a file: short, none of ?*"<>|, and absolute or with a
// three-character extension (dot included).
bool LooksLikeFileName(const OLECHAR* text) {
  const size_t n = std::char_traits<char16_t>::length(text);
  if (n == 0 || n > kFileNameLimit) return false;
  for (const OLECHAR* p = text; *p; ++p)
    if (std::u16string_view(u"?*\"<>|").find(*p) != std::u16string_view::npos) return false;
  if (PathIsAbsolute(text)) return true;
  return std::char_traits<char16_t>::length(PathExtensionFind(text)) == 3;
}

// Fills a root from a description: a file, XML text, else name=value pairs
// (1 when that set anything, else 0).
HRESULT SceneLoadText(CoElement* root, const OLECHAR* text) {
  if (!text) return E_INVALIDARG;
  if (LooksLikeFileName(text) && ::GetFileAttributesW(text) != INVALID_FILE_ATTRIBUTES)
    return XMLParse::NodeLoadFile(root, text);
  if (SUCCEEDED(XMLParse::NodeParseText(root, text))) return S_OK;
  return XMLParse::NodeAttributesParse(root, text, nullptr, false, eKUT_Update, true) ? 1 : 0;
}

// What a scene being left gives back: the values saved by selection and by
// the ticker's next-item reaction.
void SceneRestoreOnLeave(CoElement* element) {
  if (ElementPtr saved = ObjectElementGet(element, u"_sel_restore_", false)) {
    element->ObjectsMapRemove(u"_sel_restore_");
    saved->NodeAttributesCopy(element, eKUT_AddNew, nullptr, nullptr, nullptr);
    std::vector<XMLParse::CoXMLNode::AttributePair> pairs;
    saved->NodeAttributesSnapshot(pairs, nullptr);
    for (const auto& p : pairs) XMLParse::NodeAttributeStringSet(element, p.name.c_str(), p.value.c_str());
    XMLParse::NodeAttributeBoolSet(element, u"selected", false);
  }
  if (ElementPtr saved = ObjectElementGet(element, u"_ticker_next_restore_", false)) {
    element->ObjectsMapRemove(u"_ticker_next_restore_");
    std::vector<XMLParse::CoXMLNode::AttributePair> pairs;
    saved->NodeAttributesSnapshot(pairs, nullptr);
    for (const auto& p : pairs) XMLParse::NodeAttributeStringSet(element, p.name.c_str(), p.value.c_str());
  }
  for (XMLParse::XMLNodePtr& c : element->NodeChildrenGet())
    if (ElementPtr child{c}; child && !child->IsText()) SceneRestoreOnLeave(child.Get());
}

}  // namespace

void SceneList::SceneDefaultsSet(CoElement* root) {
  XMLParse::NodeByPathFind(root, u"background", true);
  XMLParse::XMLNodePtr camera = XMLParse::NodeByPathFind(root, u"scene_3d::camera", true);
  if (camera) {
    struct Default {
      const OLECHAR* name;
      double value;
    };
    static constexpr Default kCamera[] = {{u"cx", 0},      {u"cy", 0},       {u"cz", 0},       {u"vert", 0},
                                          {u"horz", 0},    {u"rotate", 0},   {u"distance", 0}, {u"focus_distance", 10},
                                          {u"zoom", 1},    {u"parallax_angle", 3}};
    for (const Default& d : kCamera)
      if (!XMLParse::NodeAttributeHave(camera.Get(), d.name))
        XMLParse::NodeAttributeDoubleSet(camera.Get(), d.name, d.value);
  }
  XMLParse::NodeByPathFind(root, u"foreground", true);
  XMLParse::NodeAttributeStringSet(root, u"view::invoke", u"true");
  if (!XMLParse::NodeAttributeHave(root, u"video_stub")) XMLParse::NodeAttributeStringSet(root, u"video_stub", u"video-stub.png");
  if (!XMLParse::NodeAttributeHave(root, u"image_stub")) XMLParse::NodeAttributeStringSet(root, u"image_stub", u"image-stub.png");
}

int SceneList::IndexOf(std::u16string_view id) const {
  for (size_t i = 0; i < scenes_.size(); ++i)
    if (scenes_[i].first == id) return static_cast<int>(i);
  return -1;
}

namespace {

HMODULE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

// The module schema (resource 201 "XML", ASCII) parsed into `schema`. A
// missing or broken resource leaves the node empty: lookups then use the
// scene's information nodes alone.
void ModuleSchemaLoad(CoElement* schema) {
  HMODULE module = ThisModule();
  HRSRC found = module ? FindResourceW(module, MAKEINTRESOURCEW(kSchemaResource), u"XML") : nullptr;
  const DWORD size = found ? SizeofResource(module, found) : 0;
  HGLOBAL loaded = size ? LoadResource(module, found) : nullptr;
  const auto* bytes = loaded ? static_cast<const unsigned char*>(LockResource(loaded)) : nullptr;
  if (!bytes) return;
  std::u16string text(bytes, bytes + size);
  XMLParse::NodeParseText(schema, text.c_str());
}

}  // namespace

void SceneList::Activate(const ElementPtr& root) {
  active_ = root;
  if (!root) return;
  // The module schema, made and filled once per scene root.
  bool created = false;
  if (ElementPtr schema = ObjectElementGet(root.Get(), XMLParse::kSchemaName, true, &created); schema && created)
    ModuleSchemaLoad(schema.Get());
  root->ActiveSet(true);
  if (notify_) notify_(owner_, root.Get(), true);
}

ElementPtr SceneList::ActiveSceneGet() {
  std::shared_lock<std::shared_mutex> g(lock_);
  return active_;
}

std::vector<std::pair<std::u16string, ElementPtr>> SceneList::ScenesSnapshot() {
  std::shared_lock<std::shared_mutex> g(lock_);
  return scenes_;
}

HRESULT SceneList::ScenesGetCount(INT* count) {
  if (!count) return E_POINTER;
  std::shared_lock<std::shared_mutex> g(lock_);
  *count = static_cast<INT>(scenes_.size());
  return S_OK;
}

HRESULT SceneList::ScenesGetByIndex(INT index, BSTR* id, IKElements** scene) {
  std::shared_lock<std::shared_mutex> g(lock_);
  if (index < 0 || index >= static_cast<INT>(scenes_.size())) return E_INVALIDARG;
  const auto& entry = scenes_[static_cast<size_t>(index)];
  if (id) *id = SysAllocStringLen(entry.first.data(), static_cast<UINT>(entry.first.size()));
  if (scene) return entry.second->QueryInterface(__uuidof(IKElements), reinterpret_cast<void**>(scene));
  return S_OK;
}

HRESULT SceneList::ScenesGet(BSTR id, IKElements** scene) {
  if (!id || !*id) return E_INVALIDARG;
  std::shared_lock<std::shared_mutex> g(lock_);
  const int i = IndexOf(Bstr(id));
  if (i < 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (!scene) return S_OK;
  return scenes_[static_cast<size_t>(i)].second->QueryInterface(__uuidof(IKElements), reinterpret_cast<void**>(scene));
}

HRESULT SceneList::ScenesAdd(BSTR description, BSTR* id, IKElements** scene) {
  ElementPtr work;
  if (FAILED(ElementCreate(&work, kRootName, nullptr, u"id")) || !work) return E_OUTOFMEMORY;
  const std::u16string text = Bstr(description);
  if (text.empty()) {
    SceneDefaultsSet(work.Get());
  } else if (StringFindUnquoted(text.c_str(), u'<')) {
    const HRESULT hr = PathIsAbsolute(text.c_str()) ? XMLParse::NodeLoadFile(work.Get(), text.c_str())
                                                    : SceneLoadText(work.Get(), text.c_str());
    if (FAILED(hr)) return hr;
  } else {
    ElementPtr params = ParamsRead(description);
    if (ParamBool(params, u"copy_active", false)) {
      std::shared_lock<std::shared_mutex> g(lock_);
      if (active_) active_->NodeCopyTo(work.Get(), true, eKUT_ClearDest, nullptr);
    }
  }
  std::unique_lock<std::shared_mutex> g(lock_);
  return SceneCreate(work.Get(), id, scene);
}

HRESULT SceneList::SceneCreate(XMLParse::CoXMLNode* content, BSTR* id, IKElements** scene) {
  ElementPtr root;
  const HRESULT hr = SceneRootMake(content, &root);
  if (FAILED(hr)) return hr;
  return SceneInsert(root, id, scene);
}

HRESULT SceneList::SceneInsert(const ElementPtr& root, BSTR* id, IKElements** scene) {
  const bool given = id && *id && **id;
  const std::u16string base = given ? Bstr(*id) : std::u16string(u"scene");
  auto numbered = [&](int n) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%03d", n);
    return base + u"_" + std::u16string(digits, digits + std::char_traits<char>::length(digits));
  };
  std::u16string candidate = given ? base : numbered(0);
  for (int counter = 0; IndexOf(candidate) >= 0;) {
    if (counter > kIdCounterLimit) return S_FALSE;
    candidate = numbered(++counter);
  }
  scenes_.emplace_back(candidate, root);
  if (!active_) Activate(scenes_.front().second);
  if (id) {
    SysFreeString(*id);
    *id = SysAllocStringLen(candidate.data(), static_cast<UINT>(candidate.size()));
  }
  if (scene) root->QueryInterface(__uuidof(IKElements), reinterpret_cast<void**>(scene));
  return S_OK;
}

HRESULT SceneList::SceneEnterLocked(XMLParse::CoXMLNode* content, const std::u16string& name) {
  CComBSTR id(static_cast<int>(name.size()), name.data());
  return SceneCreate(content, name.empty() ? nullptr : &id.m_str, nullptr);
}

HRESULT SceneList::SceneAdoptLocked(const ElementPtr& root, const std::u16string& name) {
  if (!root) return E_POINTER;
  CComBSTR id(static_cast<int>(name.size()), name.data());
  return SceneInsert(root, name.empty() ? nullptr : &id.m_str, nullptr);
}

HRESULT SceneList::SceneRootMake(XMLParse::CoXMLNode* content, ElementPtr* root) {
  if (!root) return E_POINTER;
  if (FAILED(ElementCreate(root, kRootName, nullptr, u"id")) || !*root) return E_OUTOFMEMORY;
  if (content) content->NodeCopyTo(root->Get(), true, eKUT_ClearDest, nullptr);
  return S_OK;
}

bool SceneList::ActivateLocked(const std::u16string& id) {
  const int i = IndexOf(id);
  if (i < 0) return false;
  ElementPtr wanted = scenes_[static_cast<size_t>(i)].second;
  if (active_ == wanted) return true;
  if (ElementPtr old = active_) {
    old->ActiveSet(false);
    if (notify_) notify_(owner_, old.Get(), false);
  }
  Activate(wanted);
  return true;
}

HRESULT SceneList::ScenesRemove(BSTR id) {
  if (!id || !*id) return E_INVALIDARG;
  std::unique_lock<std::shared_mutex> g(lock_);
  const int i = IndexOf(Bstr(id));
  if (i < 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  ElementPtr removed = scenes_[static_cast<size_t>(i)].second;
  if (active_ == removed) {
    if (scenes_.size() < 2) return HRESULT_FROM_WIN32(ERROR_EMPTY);
    const size_t next = static_cast<size_t>(i) + 1 < scenes_.size() ? static_cast<size_t>(i) + 1 : static_cast<size_t>(i) - 1;
    Activate(scenes_[next].second);
  }
  scenes_.erase(scenes_.begin() + i);
  if (!active_) {
    ElementPtr work;
    ElementCreate(&work, kRootName, nullptr, nullptr);
    if (work) SceneDefaultsSet(work.Get());
    SceneCreate(work.Get(), nullptr, nullptr);
  }
  return S_OK;
}

HRESULT SceneList::ScenesActiveGet(BSTR* id, INT* index, IKElements** scene) {
  std::shared_lock<std::shared_mutex> g(lock_);
  if (!active_) {
    if (index) *index = -1;
    return HRESULT_FROM_WIN32(ERROR_EMPTY);
  }
  for (size_t i = 0; i < scenes_.size(); ++i) {
    if (!(scenes_[i].second == active_)) continue;
    if (index) *index = static_cast<INT>(i);
    if (id) *id = SysAllocStringLen(scenes_[i].first.data(), static_cast<UINT>(scenes_[i].first.size()));
    if (scene) active_->QueryInterface(__uuidof(IKElements), reinterpret_cast<void**>(scene));
    return S_OK;
  }
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

HRESULT SceneList::ScenesActiveSet(BSTR id, BSTR params) {
  if (!id || !*id) return E_INVALIDARG;
  std::unique_lock<std::shared_mutex> g(lock_);
  const int i = IndexOf(Bstr(id));
  if (i < 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  ElementPtr wanted = scenes_[static_cast<size_t>(i)].second;
  if (active_ == wanted) return S_FALSE;
  ElementPtr p = params ? ParamsRead(params) : ElementPtr();
  if (ElementPtr old = active_) {
    if (notify_) notify_(owner_, old.Get(), false);
    SceneRestoreOnLeave(old.Get());
    old->ActiveSet(false);
    XMLParse::NodeAttributeRemove(old.Get(), u"highlight_item");
    if (ParamBool(p, u"reset", true)) ObjectsRemoveExceptDeep(old.Get(), nullptr, kKeepOnActivation);
  }
  Activate(wanted);
  if (ParamBool(p, u"restart", false)) ObjectsRemoveExceptDeep(wanted.Get(), nullptr, kKeepOnActivation);
  XMLParse::NodeAttributeRemove(wanted.Get(), u"highlight_item");
  return S_OK;
}

HRESULT SceneList::ScenesElementGetByPos(DOUBLE, DOUBLE, LONG, IKElement** element) {
  if (element) *element = nullptr;
  if (!ActiveSceneGet()) return E_UNEXPECTED;
  // The drawn rectangles ("dst_rect") are recorded by the scene drawing;
  // until it does, no element is found at a position.
  return S_FALSE;
}

}  // namespace KScenes
