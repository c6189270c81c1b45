// The composer object: construction with its settings, the registry merge
// and the moves of FinalConstruct, the change handler, the start and close
// steps, the preview object and teardown.
#include "kcomposer.h"

#include <cwchar>

#include <unistd.h>

#include <win32/text.h>

#include <object/propsutil.h>
#include <object/usage.h>
#include <proptree/nodepath.h>
#include <proptree/regconfig.h>
#include <proptree/services.h>
#include <proptree/xmltext.h>
#include <runtime/runtimeobj.h>

#include <draw/camera.h>
#include <scenes/invoke.h>

#include "composer/lastscene.h"
#include "composer/settings.h"
#include "mix/scenepersist.h"

namespace {

bool NameIsNoCase(const OLECHAR* name, const OLECHAR* wanted) { return name && _wcsicmp(name, wanted) == 0; }

}  // namespace

CCoKComposer::CCoKComposer() : m_deq(this) {
  // The property tree: "audio" (empty), "object" with the defaults, "file".
  PropsNodeGet(u"audio");
  m_objectNode = PropsNodeGet(u"object");
  composer::SettingsDefaultsWrite(m_objectNode.Get());
  m_fileNode = PropsNodeGet(u"file");
}

CCoKComposer::~CCoKComposer() = default;

HRESULT CCoKComposer::FinalConstruct() {
  // Views invoked on the scenes are applied by the scene drawing's step.
  KScenes::ViewApplierSet(&draw::ViewApply);
  // 1. The free-threaded marshaler.
  {
    CComPtr<IUnknown> marshaler;
    const HRESULT hr = CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &marshaler);
    if (FAILED(hr)) return hr;
    CritSecGuard g(m_marshalerLock.Section());
    m_marshaler = marshaler;
  }
  // The anchor the stream items hold instead of the composer.
  try {
    m_anchor = std::make_shared<ContainerAnchor>(static_cast<IKContainer_I*>(this));
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  XMLParse::CoXMLNode* object = m_objectNode.Get();
  XMLParse::XMLNodePtr root = PropsNodeGet();
  // 2. The stored settings over the defaults, all written back.
  XMLParse::LoadFromRegistry(object, HKEY_CURRENT_USER, composer::kRegistryKey, true, false);
  // 3. Pause changes are 0 or 1 (negative values stay).
  if (XMLParse::NodeAttributeIntGet(object, u"pause_changes", 0) > 1)
    XMLParse::NodeAttributeIntSet(object, u"pause_changes", 1);
  // 4.
  XMLParse::NodeAttributesMove(object, m_fileNode.Get(), composer::kMoveToFile);
  // 5. The object's name and the event channel; an empty name is the class's.
  std::u16string name = XMLParse::NodeAttributeStringGet(object, u"default_name", composer::kDefaultName);
  if (name.empty()) name = composer::kDefaultName;
  ObjectNameSet(CComBSTR(name.c_str()));
  ChannelNameSet(name.c_str());
  // 6, 7.
  XMLParse::NodeAttributesMove(object, root.Get(), composer::kMoveToRoot);
  XMLParse::NodeAttributesMove(object, root.Get(), kPreviewNames);
  // 8.
  ActiveFrcRefresh();
  {
    // 9. The preview object, created under the host's manifest; the
    // composer works without one.
    ActCtxScope context;
    CComPtr<IKObject> preview;
    CoCreateInstance(CLSID_KPreview, nullptr, CLSCTX_ALL, __uuidof(IKObject), reinterpret_cast<void**>(&preview));
    m_preview = preview;
    // 10.
    OnPropsChange(nullptr, nullptr);
    // 11. Audio tracks.
    AudioTracksSetCount(XMLParse::NodeAttributeIntGet(object, u"default_tracks", 1));
    AudioChannelsPerTrackSet(XMLParse::NodeAttributeIntGet(object, u"channels_per_track", 0));
    // 12. The last scene set; 13. a composer always has an active scene.
    LastSceneLoad();
    if (!ActiveSceneGet()) ScenesAdd(nullptr, nullptr, nullptr);
    // 14.
    OutputBuffersRefresh();
    // 15.
    UsageEventPost(u"composer_created", nullptr, u"Feature", nullptr, nullptr, false);
  }  // 16.
  return S_OK;
}

void CCoKComposer::FinalRelease() {
  // Stream items that outlive the composer (a client holds one) find their
  // container gone; calls under way finish first. No lock is held here.
  if (m_anchor) m_anchor->Clear();
  UsageEventPost(u"composer_destroyed", nullptr, u"Feature", nullptr, nullptr, false);
  ObjectClose();
  m_deq.DeqBufferFlush(true, 3000);
  ProxyConverterStop();
  PackerStop();
  SenderDisconnectAll();
  StreamsRelease();
  m_preview.Release();
  CritSecGuard g(m_marshalerLock.Section());
  m_marshaler.Release();
}

// --- properties ---------------------------------------------------------------------

void CCoKComposer::ActiveFrcRefresh() {
  m_activeFrc.store(XMLParse::NodeAttributeIntGet(PropsNodeGet().Get(), u"active_frc", 0), std::memory_order_release);
}

void CCoKComposer::OutputBuffersRefresh() {
  m_deq.SetLimits(0, XMLParse::NodeAttributeIntGet(m_objectNode.Get(), u"output.buffers", 0), 1);
}

HRESULT CCoKComposer::OnPropsChange(const OLECHAR* name, const OLECHAR* value) {
  if (!name) {
    // 1. A full refresh: the preview settings the object node still holds
    // go to the preview object.
    if (m_preview) PropsApplyToObject(m_objectNode, m_preview, kPreviewNames, nullptr, false, true);
    ActiveFrcRefresh();
  } else if (NameIsNoCase(name, u"active_frc")) {
    // 2.
    ActiveFrcRefresh();
  } else if (PreviewNameIs(name)) {
    // 3. The preview object's own setting: its result is the result.
    CComQIPtr<IKProps> props(m_preview);
    if (props) return props->PropsSet(CComBSTR(name), CComBSTR(value ? value : u""));
  }
  // 4.
  OutputBuffersRefresh();
  return S_OK;
}

// --- names ---------------------------------------------------------------------------

CComBSTR CCoKComposer::ChannelNameGet() {
  CritSecGuard g(m_nameLock.Section());
  return m_channelName;
}

void CCoKComposer::ChannelNameSet(const OLECHAR* name) {
  CComBSTR copy(name);
  CritSecGuard g(m_nameLock.Section());
  m_channelName.Attach(copy.Detach());
}

bool CCoKComposer::EventSync() { return XMLParse::NodeAttributeBoolGet(m_objectNode.Get(), u"on_event.sync", false); }

// --- start and close -------------------------------------------------------------------

HRESULT CCoKComposer::OnObjectStart(IUnknown* source, CComBSTR& name, eKState& state) {
  if (name.Length() == 0) name = composer::kDefaultName;
  // The sender claims the name (another composer's name gets a suffix).
  SenderNameRegister(name, false);
  CComBSTR claimed;
  if (SUCCEEDED(SenderNameGet(&claimed)) && claimed.Length() > 0) name = claimed;
  if (XMLParse::NodeAttributeBoolGet(m_objectNode.Get(), u"external_access", false)) ExternalAccessSet(1);
  PackerStart(source);
  // The preview: pulling from the composer, or fed through "_preview_".
  if (m_preview) {
    if (XMLParse::NodeAttributeBoolGet(PropsNodeGet().Get(), u"preview.pull", false)) {
      m_preview->ObjectStart(GetUnknown());
    } else {
      CComQIPtr<IKReceiver_I> receiver(m_preview);
      if (receiver) {
        CComBSTR channel(u"_preview_"), params(u"rate_control=0");
        SenderChannelAddDirect(receiver, channel, params, nullptr);
      }
    }
  }
  // Playback starts with the mixer when "auto_start" holds; without a
  // usable GL the start fails and the composer stays stopped.
  // (A failure closes the composer again: the object part's start.)
  if (XMLParse::NodeAttributeBoolGet(PropsNodeGet().Get(), u"auto_start", true)) {
    const HRESULT hr = MixerStart();
    if (FAILED(hr)) {
      m_mixerStartError.store(hr, std::memory_order_release);
      return hr;
    }
  }
  state = eKS_Running;
  return S_OK;
}

// --- scene set persistence -------------------------------------------------------------------

namespace {
// The composer's mixer streams in a whole configuration.
class ComposerMixerXml final : public composer::MixerStreamsPersist {
 public:
  explicit ComposerMixerXml(CCoKComposer* composer) : composer_(composer) {}
  HRESULT MixerStreamsLoad(XMLParse::CoXMLNode* scene, XMLParse::CoXMLNode* options) override {
    return composer_->MixerLoadXML(scene, options);
  }
  HRESULT MixerStreamsSave(XMLParse::CoXMLNode* scene, XMLParse::CoXMLNode* options) override {
    return composer_->MixerSaveXML(scene, options);
  }

 private:
  CCoKComposer* composer_;
};
}  // namespace

STDMETHODIMP CCoKComposer::PersistSaveToFile(BSTR _bsObject, BSTR _bsFileName, BSTR _bsSaveParam) {
  ComposerMixerXml mixer(this);
  composer::ComposerPersist hooks(ScenesListGet(), &mixer);
  return XMLParse::PersistSaveToFile(hooks, _bsObject, _bsFileName, _bsSaveParam);
}

STDMETHODIMP CCoKComposer::PersistSaveToString(BSTR _bsObject, BSTR* _pbsXMLDesc, BSTR _bsSaveParam) {
  if (!_pbsXMLDesc) return E_POINTER;
  ComposerMixerXml mixer(this);
  composer::ComposerPersist hooks(ScenesListGet(), &mixer);
  std::u16string text;
  const HRESULT hr = XMLParse::PersistSaveToString(hooks, _bsObject, &text, _bsSaveParam);
  if (FAILED(hr)) return hr;
  *_pbsXMLDesc = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *_pbsXMLDesc ? hr : E_OUTOFMEMORY;
}

STDMETHODIMP CCoKComposer::PersistLoad(BSTR _bsObject, BSTR _bsXMLDescOrFile, BSTR _bsLoadParam) {
  ComposerMixerXml mixer(this);
  composer::ComposerPersist hooks(ScenesListGet(), &mixer);
  const HRESULT hr = XMLParse::PersistLoad(hooks, _bsObject, _bsXMLDescOrFile, _bsLoadParam);
  // A set that leaves no scene active gets the default scene.
  if (!ActiveSceneGet()) ScenesAdd(nullptr, nullptr, nullptr);
  return hr;
}

void CCoKComposer::LastSceneLoad() {
  XMLParse::CoXMLNode* root = PropsNodeGet().Get();
  if (!XMLParse::NodeAttributeBoolGet(root, u"last_scene.load", false)) return;
  const std::u16string path =
      composer::LastScenePathResolve(XMLParse::NodeAttributeStringGet(root, u"last_scene.path", u"").c_str());
  std::string local;
  if (path.empty() || FAILED(composer::LocalFilePathCheck(path, &local)) || ::access(local.c_str(), R_OK) != 0)
    return;
  composer::ComposerPersist hooks(ScenesListGet());
  XMLParse::PersistLoad(hooks, u"scenes", path.c_str(), nullptr);
}

void CCoKComposer::LastSceneSave() {
  XMLParse::CoXMLNode* root = PropsNodeGet().Get();
  if (XMLParse::NodeAttributeIntGet(root, u"last_scene.save", 0) <= 0) return;
  const std::u16string path =
      composer::LastScenePathResolve(XMLParse::NodeAttributeStringGet(root, u"last_scene.path", u"").c_str());
  if (path.empty() || FAILED(composer::LocalFilePathCheck(path, nullptr))) return;
  std::u16string text;
  if (FAILED(composer::ScenesSaveText(ScenesListGet(), &text, path.c_str(), nullptr))) return;
  const std::string bytes = caldre::Utf16ToUtf8(text);
  composer::FileReplaceWrite(path, bytes.data(), bytes.size());
}

STDMETHODIMP CCoKComposer::ObjectStart(IUnknown* _pSource) {
  m_mixerStartError.store(S_OK, std::memory_order_release);
  const HRESULT hr = IKObjectImpl<CCoKComposer>::ObjectStart(_pSource);
  // "start-error" goes out after the object lock is let go: a synchronous
  // callback may call the composer again.
  const HRESULT mixer = m_mixerStartError.exchange(S_OK, std::memory_order_acq_rel);
  if (FAILED(mixer)) {
    const std::u16string text = caldre::FormatW(u"0x%08X", static_cast<unsigned>(mixer));
    ObjectEventFire(ChannelNameGet(), u"start-error", text.c_str(), GetUnknown(), EventSync());
  }
  return hr;
}

STDMETHODIMP CCoKComposer::ObjectClose() {
  // The streams are detached before the object part takes its state lock:
  // detaching calls the streams' inner objects and raises "disconnect".
  // The mix cycle stops first: it calls into every other part.
  MixerStop();
  StreamsDetachAll();
  return IKObjectImpl<CCoKComposer>::ObjectClose();
}

HRESULT CCoKComposer::OnObjectClose() {
  MixerStop();
  m_deq.DeqBufferFlush(false, 3000);
  SenderChannelRemove(CComBSTR(u"_preview_"));
  if (m_preview) m_preview->ObjectClose();
  ProxyConverterStop();
  PackerStop();
  ExternalAccessSet(0);
  LastSceneSave();
  return S_OK;
}

// --- scenes ----------------------------------------------------------------------------------

void CCoKComposer::SceneActiveNotify(KScenes::CoElement* root, bool active) {
  const std::u16string channel = XMLParse::NodeAttributeStringGet(root, u"name", u"");
  ObjectEventFire(channel.c_str(), u"scene_active_set", active ? u"true" : u"false", GetUnknown(), EventSync());
}

// --- preview and the output queue ----------------------------------------------------------

HRESULT CCoKComposer::PreviewTargetGet(IKPreview** out) {
  if (!m_preview) return E_NOINTERFACE;
  return m_preview->QueryInterface(__uuidof(IKPreview), reinterpret_cast<void**>(out));
}

HRESULT CCoKComposer::DeqProcess(CComPtr<IKFrame_I>& frame, int) {
  return OutputFrameSend(nullptr, GetUnknown(), frame);
}
