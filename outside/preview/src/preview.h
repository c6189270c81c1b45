// The preview (class KPreview): shows a source object's output in an X
// window and plays its sound on a render endpoint, and passes the frames on
// unchanged, so a renderer can start on a preview.
//
// Input: ObjectStart(source) joins the source's sender as an output channel
// ("rate_control=0": the source keeps its own pace), or, with
// "preview.pull" set or a source that can only be pulled, reads it with a
// kept pull reader. A sender may also connect the preview itself (a
// composer's "_preview_" channel): frames come through IKReceiver_I.
// Output: every frame goes to the window (window.h), its audio to the sound
// (sound.h), then unchanged to the preview's own output channels and pull
// readers (the sender part, without pacing of its own).
//
// IKPreview: channel "" is the main (and only) channel; another channel
// identifier is HRESULT_FROM_WIN32(ERROR_NOT_FOUND). PreviewIsEnabled
// answers S_OK, so a sender's PreviewReady passes frames.
//
// Properties acted on: "preview.crop" (left, top, right, bottom in %),
// "maintain_ar" (letterbox, default on), "deinterlace" (default on),
// "preview.drop_frames" (drop a frame that comes while one is drawn),
// "audio_renderer" (a name of "audio_renderer.list"; a name not listed is
// refused and the previous one kept), "audio_renderer.list" (read: the
// render endpoints' names joined by ","), "preview.audio_channels",
// "audio.buffer_size_msec" (default 200). The other preview names are kept.
//
// Headless (no display or server, or the server gone): every call succeeds
// and is kept; frames are taken and counted, none drawn. Without an audio
// server the list is empty and sound is dropped and counted.
//
// ObjectClose detaches from the source and lets the windows and the sound
// stream go; the next window request or frame makes them again.
#pragma once

#include <atomic>

#include <atlbase.h>
#include <atlcom.h>

#include <object/objectimpl.h>
#include <object/pluginsimpl.h>
#include <object/propsimpl.h>
#include <transport/receiver.h>
#include <transport/sender.h>
#include <typelib/classes.h>
#include <typelib/events.h>
#include <typelib/playlist.h>
#include <typelib/transport.h>

#include "sound.h"
#include "window.h"

namespace preview {

class ATL_NO_VTABLE CPreview : public CComObjectRootEx<CComMultiThreadModel>,
                               public CComCoClass<CPreview, &CLSID_KPreview>,
                               public IKObjectImpl<CPreview>,
                               public IKPropsImpl<CPreview, IKPropsDual>,
                               public IKPluginsImpl<CPreview, IKPlugins_I>,
                               public IKReceiverImpl<CPreview>,
                               public IKSenderImpl<CPreview>,
                               public IKPreview,
                               public IConnectionPointContainerImpl<CPreview> {
 public:
  DECLARE_REGISTRY_CLASS(u"KPreview Class", nullptr, nullptr, u"Free")
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()

  BEGIN_COM_MAP(CPreview)
  COM_INTERFACE_ENTRY(IKObject)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKPlugins_I)
  COM_INTERFACE_ENTRY2(IKPlugins, IKPlugins_I)
  COM_INTERFACE_ENTRY(IKReceiver)
  COM_INTERFACE_ENTRY(IKReceiver_I)  // frames come in
  COM_INTERFACE_ENTRY(IKSender_I)    // and go out unchanged
  COM_INTERFACE_ENTRY(IKSource)
  COM_INTERFACE_ENTRY(IKXSource_I)
  COM_INTERFACE_ENTRY(IKPreview)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler.p)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CPreview)
  CONNECTION_POINT_ENTRY(__uuidof(IKEvents))
  END_CONNECTION_POINT_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  // --- IKPreview -------------------------------------------------------------
  STDMETHOD(PreviewEnable)(BSTR _bsChannelID, INT _bAudio, INT _bVideo) override;
  STDMETHOD(PreviewWindowSet)(BSTR _bsChannelID, LONGLONG _llParentWindow) override;
  STDMETHOD(PreviewFullScreen)(BSTR _bsChannelID, INT _bFullScreen, INT _nDisplay) override;
  STDMETHOD(PreviewIsFullScreen)(BSTR _bsChannelID, INT* _pbFullScreen, INT* _pnDisplay) override;
  STDMETHOD(PreviewAudioVolumeSet)(BSTR _bsChannelID, INT _nChannel, DOUBLE _dblAttenuation) override;
  STDMETHOD(PreviewAudioVolumeGet)(BSTR _bsChannelID, INT _nChannel, DOUBLE* _pdblAttenuation) override;
  STDMETHOD(PreviewSetCursor)(BSTR _bsChannelID, eKCursorType _eCursor) override;
  STDMETHOD(PreviewIsEnabled)(BSTR _bsChannelID, INT* _pbAudio, INT* _pbVideo) override;
  STDMETHOD(PreviewWindowSetVB6)(BSTR _bsChannelID, LONG _lParentWindow) override;

  // Frames of a sender that connected the preview itself (a composer's
  // "_preview_" channel) are taken as well as those of the channels the
  // preview joined.
  STDMETHOD(MediaReceive)(BSTR _bsChannelID, IUnknown* _pSender, IKFrame_I* _pFrame) override;

  // "audio_renderer.list" is read from the endpoints at each read.
  STDMETHOD(PropsGet)(BSTR _bsPropName, BSTR* _pbsPropValue) override;

  // --- hooks of the parts ----------------------------------------------------
  HRESULT OnObjectStart(IUnknown* source, CComBSTR& name, eKState& state);
  HRESULT OnObjectClose();
  HRESULT ReceiverFrameIntake(BSTR channel, IKFrame_I* frame);
  HRESULT PropsChangedHook(const OLECHAR* name, const OLECHAR* value, const OLECHAR* previous);

  // Tests and statistics.
  PreviewWindow& Window() { return m_window; }
  PreviewSound& Sound() { return m_sound; }

  CComPtr<IUnknown> m_pUnkMarshaler;

 private:
  // The picture options from the property tree.
  void PictureOptionsApply();
  void Count(const OLECHAR* name, int64_t by = 1);

  PreviewWindow m_window;
  PreviewSound m_sound;
  std::atomic<bool> m_audio{true};
  std::atomic<bool> m_video{true};
  std::atomic<bool> m_running{false};
};

}  // namespace preview
