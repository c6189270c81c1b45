// The preview of a media object (the composer, the file object, the live
// input): the settings that belong to its preview object, and
// IKPreviewRedir<T>, which answers IKPreview by handing every call to the
// preview object.
//
// The owner T offers
//   HRESULT PreviewTargetGet(IKPreview** out)   the preview object's IKPreview
//       (a fresh reference; E_NOINTERFACE when there is none)
#pragma once

#include <string>

#include <atlbase.h>
#include <typelib/playlist.h>

// The settings of the preview object, in this order: moved from the object
// node to the root at construction, forwarded when set, routed when read.
inline constexpr const OLECHAR* kPreviewNames[] = {
    u"preview.external_process", u"preview.type", u"preview.show_cc", u"maintain_ar", u"full_screen",
    u"direct3d.pixel_format", u"deinterlace", u"preview.drop_frames", u"preview.skip_fields", u"preview.pull",
    u"preview.downscale", u"preview.crop", u"preview.audio_channels", u"preview.audio_gain",
    u"audio.buffer_size_msec", u"video_renderer", u"audio_renderer", u"audio_renderer.list",
    u"audio_renderer.reset", u"preview.kserver_pid", u"preview.background", nullptr};

// Whether the name is one of them (with regard to case).
inline bool PreviewNameIs(const OLECHAR* name) {
  if (!name) return false;
  for (const OLECHAR* const* n = kPreviewNames; *n; ++n)
    if (std::char_traits<char16_t>::compare(name, *n, std::char_traits<char16_t>::length(*n) + 1) == 0) return true;
  return false;
}

template <class T>
class ATL_NO_VTABLE IKPreviewRedir : public IKPreview {
 public:
  STDMETHOD(PreviewEnable)(BSTR _bsChannelID, INT _bAudio, INT _bVideo) override {
    return Forward([&](IKPreview* p) { return p->PreviewEnable(_bsChannelID, _bAudio, _bVideo); });
  }
  STDMETHOD(PreviewWindowSet)(BSTR _bsChannelID, LONGLONG _llParentWindow) override {
    return Forward([&](IKPreview* p) { return p->PreviewWindowSet(_bsChannelID, _llParentWindow); });
  }
  STDMETHOD(PreviewFullScreen)(BSTR _bsChannelID, INT _bFullScreen, INT _nDisplay) override {
    return Forward([&](IKPreview* p) { return p->PreviewFullScreen(_bsChannelID, _bFullScreen, _nDisplay); });
  }
  STDMETHOD(PreviewIsFullScreen)(BSTR _bsChannelID, INT* _pbFullScreen, INT* _pnDisplay) override {
    return Forward([&](IKPreview* p) { return p->PreviewIsFullScreen(_bsChannelID, _pbFullScreen, _pnDisplay); });
  }
  STDMETHOD(PreviewAudioVolumeSet)(BSTR _bsChannelID, INT _nChannel, DOUBLE _dblAttenuation) override {
    return Forward([&](IKPreview* p) { return p->PreviewAudioVolumeSet(_bsChannelID, _nChannel, _dblAttenuation); });
  }
  STDMETHOD(PreviewAudioVolumeGet)(BSTR _bsChannelID, INT _nChannel, DOUBLE* _pdblAttenuation) override {
    return Forward([&](IKPreview* p) { return p->PreviewAudioVolumeGet(_bsChannelID, _nChannel, _pdblAttenuation); });
  }
  STDMETHOD(PreviewSetCursor)(BSTR _bsChannelID, eKCursorType _eCursor) override {
    return Forward([&](IKPreview* p) { return p->PreviewSetCursor(_bsChannelID, _eCursor); });
  }
  STDMETHOD(PreviewIsEnabled)(BSTR _bsChannelID, INT* _pbAudio, INT* _pbVideo) override {
    return Forward([&](IKPreview* p) { return p->PreviewIsEnabled(_bsChannelID, _pbAudio, _pbVideo); });
  }
  // The 32-bit handle widened with its sign, through this object's own
  // PreviewWindowSet.
  STDMETHOD(PreviewWindowSetVB6)(BSTR _bsChannelID, LONG _lParentWindow) override {
    return PreviewWindowSet(_bsChannelID, static_cast<LONGLONG>(_lParentWindow));
  }

 private:
  template <class Call>
  HRESULT Forward(Call&& call) {
    CComPtr<IKPreview> target;
    const HRESULT hr = static_cast<T*>(this)->PreviewTargetGet(&target);
    if (FAILED(hr)) return hr;
    if (!target) return E_NOINTERFACE;
    return call(target.p);
  }
};
