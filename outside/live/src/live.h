// The live input (class KLive): brings one input line of a capture plug-in
// (a card input, a window or the screen) into the engine as a media object
// whose output mixers, playlists, writers, previews and renderers read.
//
// Device kinds (IKDevice), each a list in a stable order, so an index read
// from a list names the same entry at the next set:
//   "video"            every line of every capture plug-in present (the
//                      capture classes in the type library's order, absent
//                      ones skipped), named as their IKXDevice type 0 names
//                      them;
//   "video::line-in"   the options of the chosen line's "line-in" property
//                      (its schema), set with PropsSet("line-in", ...);
//   "audio"            the chosen line's type-1 choice ("<From Video>",
//                      "<No Audio>");
//   "ext_audio"        "<None>" and the system's audio sources, played into
//                      the frames by the external-audio part;
//   "audio::line-in"   the chosen audio source's ports (none: the platform's
//                      audio layer lists no ports).
// "<None>" and the empty name choose nothing; other names only from their
// list. DeviceGet and the persisted "device" node give the choice back by
// name.
//
// ObjectStart(nil) opens the chosen line and keeps a reader on its
// IKXSource_I, taken on a pull thread of its own. Each frame is marked live
// and goes through the external audio, the audio tracks (gains, levels in
// audOutput) and the proxy (the conversion, "object::crop"), then the
// plug-in chain and out through the sender. States: closed (0) until started
// and after ObjectClose, running (3) while the line runs, error (-1) when it
// fails. ObjectClose stops the reader and closes and lets go the line; the
// choice stays for the next start.
//
// Locks: the object lock (m_lineLock) guards the lists and the choice and is
// never held while a line is opened, started or closed, nor while a frame
// passes; a line change is serialised by m_changeLock (taken first).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>

#include <audio/extaudio.h>
#include <audio/tracks.h>
#include <object/crossthread.h>
#include <object/objectimpl.h>
#include <object/pluginsimpl.h>
#include <object/previewredir.h>
#include <object/propsimpl.h>
#include <proptree/persistimpl.h>
#include <runtime/synchro.h>
#include <transport/activeconverter.h>
#include <transport/devicelines.h>
#include <transport/proxy.h>
#include <typelib/classes.h>
#include <typelib/devices.h>
#include <typelib/events.h>
#include <typelib/internal.h>

namespace live {

inline constexpr OLECHAR kKindVideo[] = u"video";
inline constexpr OLECHAR kKindVideoLineIn[] = u"video::line-in";
inline constexpr OLECHAR kKindAudio[] = u"audio";
inline constexpr OLECHAR kKindExtAudio[] = u"ext_audio";
inline constexpr OLECHAR kKindAudioLineIn[] = u"audio::line-in";
inline constexpr OLECHAR kNone[] = u"<None>";

// The capture classes, in the order of the type library's class list.
const std::vector<CLSID>& CaptureClasses();

class CLive;

// The reader on the chosen line: takes its frames on the pull thread and
// hands them to the live input. A new source (a line switched) drops the
// reader of the old one first.
class CLinePull : public CPullImpl {
 public:
  explicit CLinePull(CLive* owner) : owner_(owner) {}
  ~CLinePull() override { PullStop(); }

 protected:
  void PullThreadBody() override;

 private:
  CLive* owner_;
};

class ATL_NO_VTABLE CLive : public CComObjectRootEx<CComMultiThreadModel>,
                            public CComCoClass<CLive, &CLSID_KLive>,
                            public IKPropsImpl<CLive, IKPropsDual>,
                            public IKProxyImpl2<CLive>,
                            public IKPluginsImpl<CLive, IKPlugins_I>,
                            public KExtAudioImpl<CLive>,
                            public IKObjectImpl<CLive>,
                            public IConnectionPointContainerImpl<CLive>,
                            public IKAudioImpl<CLive>,
                            public XMLParse::IKPersistImpl<CLive>,
                            public IKPreviewRedir<CLive>,
                            public IKDevice,
                            public IKContainerLink_I {
 public:
  DECLARE_REGISTRY_CLASS(u"KLive Class", nullptr, nullptr, u"Free")
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()

  BEGIN_COM_MAP(CLive)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKObject)
  COM_INTERFACE_ENTRY(IKDevice)
  COM_INTERFACE_ENTRY(IKFormat)
  COM_INTERFACE_ENTRY(IKPlugins_I)
  COM_INTERFACE_ENTRY2(IKPlugins, IKPlugins_I)
  COM_INTERFACE_ENTRY(IKAudio)
  COM_INTERFACE_ENTRY(IKAudio_I)
  COM_INTERFACE_ENTRY(IKSource)
  COM_INTERFACE_ENTRY(IKXSource_I)
  COM_INTERFACE_ENTRY(IKSender_I)
  COM_INTERFACE_ENTRY(IKPacker_I)
  COM_INTERFACE_ENTRY2(IKObject_I, IKPacker_I)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  COM_INTERFACE_ENTRY(IKContainerLink_I)
  COM_INTERFACE_ENTRY(IKPreview)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY(IKPersist)
  COM_INTERFACE_ENTRY(IPersistStream)
  COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler.p)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CLive)
  CONNECTION_POINT_ENTRY(__uuidof(IKEvents))
  END_CONNECTION_POINT_MAP()

  CLive();
  HRESULT FinalConstruct();
  void FinalRelease();

  // --- IKDevice ------------------------------------------------------------
  STDMETHOD(DeviceGetCount)(INT nTypesEnum, BSTR bsKind, INT* pnCount) override;
  STDMETHOD(DeviceGetByIndex)(INT nTypesEnum, BSTR bsKind, INT nIndex, BSTR* pbsName,
                              BSTR* pbsXMLDescription) override;
  STDMETHOD(DeviceSet)(BSTR bsKind, BSTR bsName, BSTR bsParams) override;
  STDMETHOD(DeviceGet)(BSTR bsKind, BSTR* pbsName, BSTR* pbsXMLDescription) override;
  // No dialog in a server.
  STDMETHOD(DeviceShowProps)(BSTR, BSTR, LONGLONG) override { return E_NOTIMPL; }

  // --- IKFormat: the input slot is the chosen line's ------------------------
  STDMETHOD(FormatVideoGetCount)(eKFormatType eType, INT* pnCount) override;
  STDMETHOD(FormatVideoGetByIndex)(eKFormatType eType, INT nIndex, K_VID_PROPS* pVidProps, BSTR* pbsName) override;
  STDMETHOD(FormatVideoSet)(eKFormatType eType, const K_VID_PROPS* pVidProps) override;
  STDMETHOD(FormatVideoGet)(eKFormatType eType, K_VID_PROPS* pVidProps, INT* pnIndex, BSTR* pbsName) override;
  STDMETHOD(FormatAudioGetCount)(eKFormatType eType, INT* pnCount) override;
  STDMETHOD(FormatAudioGetByIndex)(eKFormatType eType, INT nIndex, K_AUD_PROPS* pAudProps, BSTR* pbsName) override;
  STDMETHOD(FormatAudioSet)(eKFormatType eType, const K_AUD_PROPS* pAudProps) override;
  STDMETHOD(FormatAudioGet)(eKFormatType eType, K_AUD_PROPS* pAudProps, INT* pnIndex, BSTR* pbsName) override;

  // --- IKProps: "line-in" is the chosen line's own ---------------------------
  STDMETHOD(PropsSet)(BSTR bsName, BSTR bsValue) override;
  STDMETHOD(PropsGet)(BSTR bsName, BSTR* pbsValue) override;

  // --- IKContainerLink_I ------------------------------------------------------
  STDMETHOD(ContainerLinkSet)(IUnknown* pContainer, INT bStream) override;

  // The preview object (a KPreview of the host's manifest; none: IKPreview
  // answers E_NOINTERFACE and the input works without it).
  HRESULT PreviewTargetGet(IKPreview** out);
  // The preview's own settings go to the preview object; its result is the
  // result.
  HRESULT PropsChangedHandler(const OLECHAR* name, const OLECHAR* value);

  // --- hooks of the parts -----------------------------------------------------
  HRESULT OnObjectStart(IUnknown* source, CComBSTR& name, eKState& state);
  HRESULT OnObjectClose();
  XMLParse::XMLNodePtr ObjectConfigNodeGet() const { return m_objectNode; }
  eKState ProxyObjectStateGet() { return StateGet(); }
  XMLParse::XMLNodePtr AudioPropsNodeGet() { return PropsNodeGet(u"audio"); }
  bool AudioOutputFormatGet(K_AUD_PROPS* out) {
    if (out) *out = FormatRecordGet(eKFT_Output).audProps;
    return true;
  }
  HRESULT OutputFrameDeliver(BSTR channel, IUnknown* sender, IKFrame_I* frame);
  // The active converter: the live frames' receiver step passes them
  // directly unless "internal.convert_frame" asks a conversion their format
  // needs (or the input is paused); those go through the converter.
  HRESULT ProxyConverterIntake(BSTR channel, IUnknown* sender, IKFrame_I* frame) {
    return m_converter.ConverterIntake(ProxyPause(), channel, sender, frame, [](IUnknown*) { return true; });
  }
  bool ActiveConverterStop() { return m_converter.ConverterStop(); }
  bool ActiveConverterRunning() { return m_converter.Running(); }
  int ActiveConverterFlush(BOOL begin, bool clear) {
    const bool running = m_converter.Running();
    m_converter.ConverterFlush(begin != FALSE, clear);
    return running ? 1 : 0;
  }
  int ConverterFormatUpdate(K_AV_PROPS* in, K_AV_PROPS* out) { return OutputFormatUpdate(*this, in, out); }
  HRESULT ConverterFramePass(BSTR channel, IUnknown* sender, IKFrame_I* frame) {
    return OutputStep(channel, sender, frame);
  }
  HANDLE ConverterStoppedEvent() { return PackerStoppedEvent(); }
  // A receiver attached to the packer (a container's): output frames pass
  // the packer too.
  STDMETHOD(PackerStart)(IUnknown* _pReceiver) override {
    if (_pReceiver) m_packerReceiver = true;
    return IKProxyImpl2<CLive>::PackerStart(_pReceiver);
  }
  STDMETHOD(PackerReceiverSet)(IUnknown* _pReceiver, BOOL _bKeepOldRunning) override {
    m_packerReceiver = _pReceiver != nullptr;
    return IKProxyImpl2<CLive>::PackerReceiverSet(_pReceiver, _bKeepOldRunning);
  }
  // Persistence: the "device" node (the choices by name).
  XMLParse::XMLNodePtr PersistNodeGet() { return {}; }
  HRESULT ObjectConfigSave(const OLECHAR* object, XMLParse::CoXMLNode* target, const OLECHAR* path,
                           XMLParse::CoXMLNode* param);
  HRESULT ObjectConfigLoad(const OLECHAR* object, XMLParse::CoXMLNode* loaded, const OLECHAR* path,
                           XMLParse::CoXMLNode* param);
  HRESULT PersistClassIdGet(CLSID* id) {
    *id = CLSID_KLive;
    return S_OK;
  }

  // --- the pull thread's calls ------------------------------------------------
  // One frame of the line into the object's output path.
  HRESULT LineFrameIntake(IKXFrame* frame);
  // The line failed (its reader's failure): the error state and an event.
  void LineFailed(HRESULT hr);

  // Frames taken from the line (tests, statistics).
  LONGLONG FramesTaken() const { return m_framesTaken.load(); }

  CComPtr<IUnknown> m_pUnkMarshaler;

 private:
  struct Line {
    DeviceLineEntry entry;
    CComPtr<IKXDevice> device;
    CComPtr<IKXProps> props;
    CComPtr<IKXFormat> format;
    CComPtr<IUnknown> source;  // IKXSource_I
  };

  // The list of a kind (empty for an unknown kind: *known false).
  std::vector<std::u16string> KindList(const std::u16string& kind, bool* known);
  const std::vector<DeviceLineEntry>& LinesLocked();
  Line LineGet();
  // Makes `entry` the chosen line (null: none): its object is made (one
  // object per class), the line set on it, and, while the input runs,
  // started and handed to the reader; the old line is closed after.
  HRESULT LineChoose(const DeviceLineEntry* entry, BSTR params);
  // Opens a line object for the entry (DeviceSet on its class's object).
  HRESULT LineMake(const DeviceLineEntry& entry, BSTR params, const Line* reuse, Line* out);
  // Starts the line and hands it to the reader.
  HRESULT LineRun(const Line& line);
  HRESULT AudioChoose(const std::u16string& name);
  // The audio choice made before (kept across lines and closes) on a new
  // line object.
  void AudioApply(IKXDevice* device);
  HRESULT ExtAudioChoose(const std::u16string& name);
  std::u16string ExtAudioChoice();
  // The input ports ("audio::line-in") of the external-audio source chosen:
  // chosen on the endpoint by a name of the list; the endpoint's active one.
  HRESULT AudioLineInChoose(const std::u16string& name);
  std::u16string AudioLineInChoice();
  void Count(const OLECHAR* name);
  void PreviewStart();
  void PreviewClose();

  XMLParse::XMLNodePtr m_objectNode;
  CAutoCritSec m_changeLock;  // one line change, start or close at a time (taken first)
  CAutoCritSec m_lineLock;    // the lists and the choice
  bool m_linesListed = false;
  std::vector<DeviceLineEntry> m_lines;
  Line m_line;
  bool m_lineChosen = false;
  CComBSTR m_lineParams;
  std::u16string m_audioChoice;  // the type-1 name chosen ("" none: the line's own); under m_lineLock
  std::atomic<bool> m_running{false};
  std::atomic<LONGLONG> m_framesTaken{0};
  CComPtr<IKObject> m_preview;  // set once at construction
  CComPtr<IUnknown> m_container;  // under m_lineLock
  bool m_containerStream = false;
  CLinePull m_pull;
  std::atomic<bool> m_packerReceiver{false};
  CActiveAVConverter<CLive> m_converter;
};

}  // namespace live
