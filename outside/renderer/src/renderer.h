// The renderer (class KRenderer): plays a source object's output out
// through one output line of a playout plug-in.
//
// Device kinds (IKDevice), each a list in a stable order:
//   "renderer"            every line of every playout plug-in present
//                         (lines.h), named as the plug-ins name them;
//   "renderer::line-out"  the options of the chosen line's "line-out";
//   "renderer::keying"    the options of the chosen line's "keying".
// A name is chosen only from its list; the empty name chooses nothing (for
// "renderer": no line). Properties "device::<name>" are the chosen line's
// own.
//
// Formats (IKFormat): the output and conversion slots list the chosen
// line's output formats (the same entries in the same order); a format set
// in either is what the line plays. The input slot reads the last frame's.
//
// ObjectStart(source) opens the line and joins the source's sender as an
// output channel with "rate_control=1" (the line's queue paces a source
// that is not live), or reads a source that can only be pulled. Each frame
// is cropped by "crop", converted to the chosen format (else to the first
// frame's, so the line's format never changes under it), run through the
// plug-in chain and put to the line. A line that fails puts the renderer
// in the error state; ObjectClose detaches from the source and closes and
// lets go the line.
//
// Locks: the object lock (m_lock) guards the line choice, the lists and
// the chosen formats and is never held while a plug-in or a source is
// called; the line lock (slim reader/writer) is held shared by each put and
// exclusively while the line is changed or closed, so no frame reaches a
// line being closed.
#pragma once

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>

#include <object/objectimpl.h>
#include <object/pluginsimpl.h>
#include <object/propsimpl.h>
#include <runtime/synchro.h>
#include <transport/format.h>
#include <transport/receiver.h>
#include <typelib/classes.h>
#include <typelib/devices.h>
#include <typelib/events.h>
#include <typelib/transport.h>

#include "lines.h"

namespace renderer {

inline constexpr OLECHAR kKindLines[] = u"renderer";
inline constexpr OLECHAR kKindLineOut[] = u"renderer::line-out";
inline constexpr OLECHAR kKindKeying[] = u"renderer::keying";

class ATL_NO_VTABLE CRenderer : public CComObjectRootEx<CComMultiThreadModel>,
                                public CComCoClass<CRenderer, &CLSID_KRenderer>,
                                public IKObjectImpl<CRenderer>,
                                public IKPropsImpl<CRenderer, IKPropsDual>,
                                public IKPluginsImpl<CRenderer, IKPlugins_I>,
                                public IKReceiverImpl<CRenderer>,
                                public IKDevice,
                                public IKFormat,
                                public IConnectionPointContainerImpl<CRenderer> {
 public:
  DECLARE_REGISTRY_CLASS(u"KRenderer Class", nullptr, nullptr, u"Free")
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()

  BEGIN_COM_MAP(CRenderer)
  COM_INTERFACE_ENTRY(IKObject)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKPlugins_I)
  COM_INTERFACE_ENTRY2(IKPlugins, IKPlugins_I)
  COM_INTERFACE_ENTRY(IKDevice)
  COM_INTERFACE_ENTRY(IKFormat)
  COM_INTERFACE_ENTRY(IKReceiver)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler.p)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CRenderer)
  CONNECTION_POINT_ENTRY(__uuidof(IKEvents))
  END_CONNECTION_POINT_MAP()

  CRenderer();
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

  // --- IKFormat --------------------------------------------------------------
  STDMETHOD(FormatVideoGetCount)(eKFormatType eType, INT* pnCount) override;
  STDMETHOD(FormatVideoGetByIndex)(eKFormatType eType, INT nIndex, K_VID_PROPS* pVidProps, BSTR* pbsName) override;
  STDMETHOD(FormatVideoSet)(eKFormatType eType, const K_VID_PROPS* pVidProps) override;
  STDMETHOD(FormatVideoGet)(eKFormatType eType, K_VID_PROPS* pVidProps, INT* pnIndex, BSTR* pbsName) override;
  STDMETHOD(FormatAudioGetCount)(eKFormatType eType, INT* pnCount) override;
  STDMETHOD(FormatAudioGetByIndex)(eKFormatType eType, INT nIndex, K_AUD_PROPS* pAudProps, BSTR* pbsName) override;
  STDMETHOD(FormatAudioSet)(eKFormatType eType, const K_AUD_PROPS* pAudProps) override;
  STDMETHOD(FormatAudioGet)(eKFormatType eType, K_AUD_PROPS* pAudProps, INT* pnIndex, BSTR* pbsName) override;

  // --- hooks of the parts ----------------------------------------------------
  HRESULT OnObjectStart(IUnknown* source, CComBSTR& name, eKState& state);
  HRESULT OnObjectClose();
  HRESULT ReceiverFrameIntake(BSTR channel, IKFrame_I* frame);
  HRESULT PropsClassTargetGet(CComBSTR& name, PropsOp op, REFIID iid, void** out);

  // Frames put to the line, and those it refused (tests, statistics).
  LONGLONG FramesPut() const { return m_framesPut.load(); }

  CComPtr<IUnknown> m_pUnkMarshaler;

 private:
  struct Line {
    LineEntry entry;
    CComPtr<IKXDevice> device;
    CComPtr<IKXReceiver> receiver;
    CComPtr<IKXProps> props;
    CComPtr<IKXFormat> format;
  };
  struct FormatLists {
    bool built = false;
    std::vector<K_VID_PROPS> video;
    std::vector<CComBSTR> videoNames;
    std::vector<K_AUD_PROPS> audio;
    std::vector<CComBSTR> audioNames;
  };

  // The list of a kind (empty for an unknown kind: *known false).
  std::vector<std::u16string> KindList(const OLECHAR* kind, bool* known);
  const std::vector<LineEntry>& LinesLocked();
  // Makes the line current (opened when `open`); the old one is closed
  // first. Under neither lock.
  HRESULT LineChoose(const LineEntry* entry, BSTR params);
  // The current line's objects (null members without one).
  Line LineGet();
  void FormatListsBuild(FormatLists& lists, IKXFormat* format);
  // Closes and lets go the current line's object, keeping the choice.
  void LineRelease();
  // Opens the chosen line again after a close (its object made anew).
  HRESULT LineReopen();
  void Count(const OLECHAR* name);

  CAutoCritSec m_lock;
  bool m_linesListed = false;
  std::vector<LineEntry> m_lines;
  Line m_line;
  bool m_lineChosen = false;
  CComBSTR m_lineParams;
  FormatLists m_lists;
  K_VID_PROPS m_video{};  // the chosen video format (eVideoFormat 0: none)
  K_AUD_PROPS m_audio{};  // the chosen audio format (all 0: none)
  K_AV_PROPS m_input{};   // the last frame's format
  K_AV_PROPS m_first{};   // the first frame's format since the start (the target without a choice)
  bool m_firstSeen = false;

  SRWLOCK m_lineLock;  // shared by each put, exclusive while the line changes or closes
  std::atomic<bool> m_running{false};
  std::atomic<LONGLONG> m_framesPut{0};
  CComBSTR m_channel;  // the channel id at the source
  FormatPart m_convertPart;
  CComPtr<IKXConverter> m_converter;  // under m_convertPart's lock
};

}  // namespace renderer
