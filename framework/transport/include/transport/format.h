// IKFormatImpl<T, Traits>: the format part of a frame-producing object
// (IKFormat). Four slots (eKFormatType): the input format (the latest frame's,
// or set by a client), the wanted output format (complete or partial), the
// override (relabelling of the input: field order, aspect, scale type, rate,
// pixel-format labels), and the effective output format, computed on every
// read from the three others (OutputFormatUpdate). Each slot lists the
// formats it offers: the standard video formats (and the disabled record
// when the class accepts it), 191 audio formats.
//
// Per-class behaviour comes from the traits class (all optional; see
// FormatTraitsDefault): which formats are accepted, what happens after a
// set, whether an output set means the conversion slot (the composer), and
// how the output is computed. The owner T may offer PropsNodeGet() (its
// property root: "kxconverter.enabled", "format.set_default_pixelformat").
//
// Lock: one reader/writer lock per part. Sets, gets and list builds take it
// exclusively, counts and by-index reads shared; the thread that holds it
// exclusively takes it again (a get's index look-up and output computation
// run inside). A set leaves it before its after-set hook and before
// registering the format in the list.
#pragma once

#include <vector>

#include <atlbase.h>
#include <vfwmsgs.h>
#include <windows.h>

#include <object/propsutil.h>
#include <proptree/nodepath.h>
#include <proptree/xmlnode.h>
#include <runtime/mediaformat.h>
#include <runtime/synchro.h>
#include <runtime/valuetext.h>
#include <typelib/devices.h>

#include "transport/common.h"

class FormatPart;

// The output computation over a format part (see the documentation of the
// transport): `input` (may be null) gives the part its input format and
// receives the override; `output` (may be null) receives the result.
// Bit 1: the video must be converted; bit 2: the audio must.
int OutputFormatUpdate(FormatPart& part, K_AV_PROPS* input, K_AV_PROPS* output);
// The override applied to a video record in place (field order, aspect,
// scale type, rate, RGB32/ARGB32 and HDYC/UYVY labels).
void VideoOverrideApply(K_VID_PROPS* target, const K_VID_PROPS* override);
// 0 for null; 1 when the video is strictly valid, plus 2 when the audio
// passes the check of that strictness.
int AVPropsValidity(const K_AV_PROPS* record, bool strict);
// Standard definition: 720 wide and 576, 486 or 480 lines (either sign), or
// a standard format of size class 0.
bool VidPropsIsSD(const K_VID_PROPS* props);
// Pixel formats objects convert to: the formats the frame paths accept.
inline bool VidPropsFourccConvertible(UINT32 fcc) { return FourccIsAccepted(fcc); }
// 1 when both formats are equal (video at the level, audio), -1 when only
// the video differs, -2 when only the audio, -3 when both.
int AVPropsCompare(const K_AV_PROPS* a, const K_AV_PROPS* b, INT32 level);

// The slots and lists of a format part (the template's non-template core).
class FormatPart {
 public:
  FormatPart() : lock(kSynchroSpinCount) {}
  CRWSynchroLiteRW lock;
  std::vector<K_VID_PROPS> videoLists[4];
  std::vector<K_AUD_PROPS> audioLists[4];
  K_AV_PROPS input{};
  K_AV_PROPS convert{};
  K_VID_PROPS override{};
  K_AV_PROPS output{};  // the output record of the class's own code

  template <class Accept>
  void VideoFormatListBuild(int type, Accept accept) {
    if (type < 0 || type > 3) return;
    SynchroGuard g(lock, true);
    std::vector<K_VID_PROPS>& list = videoLists[type];
    list.clear();
    for (int v = 0; v <= 93; ++v) {
      K_VID_PROPS p{};
      p.eVideoFormat = static_cast<eKVideoFormat>(v);
      if (v) VidPropsComplete(&p, true);
      if (accept(p)) list.push_back(p);
    }
    K_VID_PROPS off{};
    off.eVideoFormat = eKVF_Disabled;
    if (accept(off)) list.push_back(off);
  }
  template <class Accept>
  void AudioFormatListBuild(int type, Accept accept) {
    if (type < 0 || type > 3) return;
    SynchroGuard g(lock, true);
    std::vector<K_AUD_PROPS>& list = audioLists[type];
    list.clear();
    auto offer = [&](const K_AUD_PROPS& p) {
      if (accept(p)) list.push_back(p);
    };
    offer(K_AUD_PROPS{});
    for (int bits : {16, -32, 32})
      for (int rate : {48000, 44100, 32000, 22050, 16000, 11025, 8000})
        for (int channels : {2, 4, 6, 8, 10, 12, 14, 16, 1}) offer(K_AUD_PROPS{channels, rate, bits, 0});
    offer(K_AUD_PROPS{-1, 0, 0, 0});
  }
};

struct FormatTraitsDefault {
  static bool VideoAccept(const K_VID_PROPS&) { return true; }
  static bool AudioAccept(const K_AUD_PROPS&) { return true; }
  // An output set means the conversion slot; a null video record is
  // refused and a partial one merged over the conversion video first (the
  // composer's form).
  static constexpr bool kOutputSetsConvert = false;
  template <class T>
  static void AfterVideoSet(T*, eKFormatType, const K_VID_PROPS&) {}
  template <class T>
  static void AfterAudioSet(T*, eKFormatType, const K_AUD_PROPS&) {}
  template <class T>
  static int OutputCompute(T*, FormatPart& part, K_AV_PROPS* input, K_AV_PROPS* output) {
    return OutputFormatUpdate(part, input, output);
  }
};

// The composer's traits: the disabled video format is not offered or taken.
struct FormatTraitsComposer : FormatTraitsDefault {
  static bool VideoAccept(const K_VID_PROPS& p) { return p.eVideoFormat != eKVF_Disabled; }
  static constexpr bool kOutputSetsConvert = true;
};

// I: IKFormat, or IKXFormat (the same methods in the same slots) for
// frame-level objects.
template <class T, class Traits = FormatTraitsDefault, class I = IKFormat>
class ATL_NO_VTABLE IKFormatImpl : public I, public FormatPart {
 public:
  STDMETHOD(FormatVideoGetCount)(eKFormatType _eFormatType, INT* _pnCount) override {
    if (_eFormatType < 0 || _eFormatType > 3) return E_INVALIDARG;
    VideoFormatListBuild(_eFormatType, &Traits::VideoAccept);
    SynchroGuard g(lock, false);
    if (_pnCount) *_pnCount = static_cast<INT>(videoLists[_eFormatType].size());
    return S_OK;
  }

  STDMETHOD(FormatVideoGetByIndex)(eKFormatType _eFormatType, INT _nIndex, K_VID_PROPS* _pVidProps,
                                   BSTR* _pbsName) override {
    if (_eFormatType < 0 || _eFormatType > 3) return E_INVALIDARG;
    if (VideoListEmpty(_eFormatType)) VideoFormatListBuild(_eFormatType, &Traits::VideoAccept);
    SynchroGuard g(lock, false);
    const auto& list = videoLists[_eFormatType];
    if (_nIndex < 0 || _nIndex >= static_cast<INT>(list.size())) return S_FALSE;
    return Out(list[_nIndex], _pVidProps, _pbsName);
  }

  STDMETHOD(FormatVideoSet)(eKFormatType _eFormatType, const K_VID_PROPS* _pVidProps) override {
    eKFormatType type = _eFormatType;
    K_VID_PROPS merged{};
    if constexpr (Traits::kOutputSetsConvert) {
      if (!_pVidProps) return E_INVALIDARG;
      if (type == eKFT_Output) type = eKFT_Convert;
      if (!VidPropsCheck(_pVidProps, true)) {
        K_VID_PROPS current;
        {
          SynchroGuard g(lock, false);
          current = convert.vidProps;
        }
        VideoPropsMerge(&merged, _pVidProps, &current);
        _pVidProps = &merged;
      }
    }
    if (type == eKFT_Output) return E_INVALIDARG;
    if (_pVidProps && _pVidProps->fccType != 0 && type != eKFT_Input) {
      if (!VidPropsFourccConvertible(_pVidProps->fccType)) return VFW_E_TYPE_NOT_ACCEPTED;
      if (FourccIsPlanar(_pVidProps->fccType) && !GpuPipelineEnabled()) return VFW_E_TYPE_NOT_ACCEPTED;
    }
    K_VID_PROPS request = _pVidProps ? *_pVidProps : K_VID_PROPS{};
    request.nRowBytes = 0;
    K_VID_PROPS effective = request;
    if (_pVidProps && type != eKFT_Override && DefaultPixelFormat()) {
      if (VidPropsCheck(&request, true)) {
        if (type == eKFT_Convert && request.fccType == 0) {
          {
            SynchroGuard g(lock, false);
            request.fccType = convert.vidProps.fccType;
          }
          const bool sd = VidPropsIsSD(&request);
          if (request.fccType == eKXCC_HDYC && sd) request.fccType = eKXCC_UYVY;
          else if (request.fccType == eKXCC_UYVY && !sd) request.fccType = eKXCC_HDYC;
        }
        VidPropsComplete(&request, false);
        effective = request;
      } else if (VidPropsCheck(&request, false)) {
        K_VID_PROPS current;
        {
          SynchroGuard g(lock, false);
          current = convert.vidProps;
        }
        VideoPropsMerge(&effective, &request, &current);
      }
    }
    if (_pVidProps && !Traits::VideoAccept(effective)) return VFW_E_TYPE_NOT_ACCEPTED;
    if (FccIsRGB(request.fccType, false) && request.nHeight > 0) request.nHeight = -request.nHeight;
    {
      SynchroGuard g(lock, true);
      K_VID_PROPS* stored = type == eKFT_Input     ? &input.vidProps
                            : type == eKFT_Convert ? &convert.vidProps
                            : type == eKFT_Override ? &override
                                                    : nullptr;
      if (!stored) return E_INVALIDARG;
      if (VidPropsCheck(&effective, true) && effective.eVideoFormat != eKVF_Disabled) {
        K_VID_PROPS m;
        VideoPropsMerge(&m, &effective, stored);
        effective = m;
      }
      if (type != eKFT_Override && VideoPropsEqual(&effective, stored, 0, 0) && effective.eVideoFormat != 0 &&
          effective.eVideoFormat != eKVF_Disabled) {
        stored->eScaleType = effective.eScaleType;
        return S_FALSE;
      }
      *stored = request;
    }
    Traits::AfterVideoSet(Owner(), type, effective);
    VideoFormatIndexFind(type, &effective, _pVidProps != nullptr);
    return S_OK;
  }

  STDMETHOD(FormatVideoGet)(eKFormatType _eFormatType, K_VID_PROPS* _pVidProps, INT* _pnIndex,
                            BSTR* _pbsName) override {
    SynchroGuard g(lock, true);
    K_VID_PROPS record;
    switch (_eFormatType) {
      case eKFT_Input: record = input.vidProps; break;
      case eKFT_Convert: record = convert.vidProps; break;
      case eKFT_Override: record = override; break;
      case eKFT_Output: {
        K_AV_PROPS out{};
        Traits::OutputCompute(Owner(), *this, nullptr, &out);
        record = out.vidProps;
        break;
      }
      default: return E_INVALIDARG;
    }
    if (_pVidProps) *_pVidProps = record;
    if (_pnIndex && _eFormatType != eKFT_Override) *_pnIndex = VideoFormatIndexFind(_eFormatType, &record, false);
    if (_pbsName) {
      const HRESULT hr = NameOf(record, _pbsName);
      if (FAILED(hr)) return hr;
    }
    return VidPropsCheck(&record, true) ? S_OK : S_FALSE;
  }

  STDMETHOD(FormatAudioGetCount)(eKFormatType _eFormatType, INT* _pnCount) override {
    if (_eFormatType < 0 || _eFormatType > 3) return E_INVALIDARG;
    AudioFormatListBuild(_eFormatType, &Traits::AudioAccept);
    SynchroGuard g(lock, false);
    if (_pnCount) *_pnCount = static_cast<INT>(audioLists[_eFormatType].size());
    return S_OK;
  }

  STDMETHOD(FormatAudioGetByIndex)(eKFormatType _eFormatType, INT _nIndex, K_AUD_PROPS* _pAudProps,
                                   BSTR* _pbsName) override {
    if (_eFormatType < 0 || _eFormatType > 3) return E_INVALIDARG;
    if (AudioListEmpty(_eFormatType)) AudioFormatListBuild(_eFormatType, &Traits::AudioAccept);
    SynchroGuard g(lock, false);
    const auto& list = audioLists[_eFormatType];
    if (_nIndex < 0 || _nIndex >= static_cast<INT>(list.size())) return S_FALSE;
    return Out(list[_nIndex], _pAudProps, _pbsName);
  }

  STDMETHOD(FormatAudioSet)(eKFormatType _eFormatType, const K_AUD_PROPS* _pAudProps) override {
    eKFormatType type = _eFormatType;
    if constexpr (Traits::kOutputSetsConvert) {
      if (type == eKFT_Output) type = eKFT_Convert;
    }
    if (type == eKFT_Output) return E_INVALIDARG;
    K_AUD_PROPS record = _pAudProps ? *_pAudProps : K_AUD_PROPS{};
    if (_pAudProps && !Traits::AudioAccept(record)) return VFW_E_TYPE_NOT_ACCEPTED;
    {
      SynchroGuard g(lock, true);
      K_AUD_PROPS* stored = type == eKFT_Input ? &input.audProps : type == eKFT_Convert ? &convert.audProps : nullptr;
      if (!stored) return E_INVALIDARG;
      if (AudPropsCheck(&record, false) && record.nChannels >= 0) record = AudPropsMerge(&record, stored);
      if (AudioPropsEqualOf(*stored, record) && record.nChannels >= 0) return S_FALSE;
      *stored = record;
    }
    Traits::AfterAudioSet(Owner(), type, record);
    AudioFormatIndexFind(type, &record, _pAudProps != nullptr);
    return S_OK;
  }

  STDMETHOD(FormatAudioGet)(eKFormatType _eFormatType, K_AUD_PROPS* _pAudProps, INT* _pnIndex,
                            BSTR* _pbsName) override {
    if (_eFormatType == eKFT_Override) return E_INVALIDARG;
    SynchroGuard g(lock, true);
    K_AUD_PROPS record;
    switch (_eFormatType) {
      case eKFT_Input: record = input.audProps; break;
      case eKFT_Convert: record = convert.audProps; break;
      case eKFT_Output: {
        K_AV_PROPS out{};
        Traits::OutputCompute(Owner(), *this, nullptr, &out);
        record = out.audProps;
        break;
      }
      default: return E_INVALIDARG;
    }
    if (_pAudProps) *_pAudProps = record;
    if (_pnIndex) *_pnIndex = AudioFormatIndexFind(_eFormatType, &record, false);
    if (_pbsName) {
      const HRESULT hr = NameOf(record, _pbsName);
      if (FAILED(hr)) return hr;
    }
    return AudPropsCheck(&record, true) || record.nChannels < 0 ? S_OK : S_FALSE;
  }

  // --- the part's own operations -------------------------------------------

  // The stored record of a slot (1 conversion, 2 override, 3 the computed
  // output, else the input).
  K_AV_PROPS FormatAVPropsGet(int type) {
    SynchroGuard g(lock, true);
    if (type == eKFT_Convert) return convert;
    if (type == eKFT_Override) {
      K_AV_PROPS r{};
      r.vidProps = override;
      return r;
    }
    if (type == eKFT_Output) {
      Traits::OutputCompute(Owner(), *this, nullptr, &output);
      return output;
    }
    return input;
  }
  int VideoFormatIndexFind(int type, const K_VID_PROPS* props, bool add) {
    if (type < 0 || type > 3) return -1;
    if (!props) return 0;
    if (VideoListEmpty(type)) VideoFormatListBuild(type, &Traits::VideoAccept);
    SynchroGuard g(lock, true);
    auto& list = videoLists[type];
    for (size_t i = 0; i < list.size(); ++i)
      if (VideoPropsEqual(&list[i], props, 0, 0)) return static_cast<int>(i);
    if (!add) return -1;
    list.push_back(*props);
    return static_cast<int>(list.size() - 1);
  }
  int AudioFormatIndexFind(int type, const K_AUD_PROPS* props, bool add) {
    if (type < 0 || type > 3) return -1;
    if (!props) return 0;
    if (AudioListEmpty(type)) AudioFormatListBuild(type, &Traits::AudioAccept);
    SynchroGuard g(lock, true);
    auto& list = audioLists[type];
    for (size_t i = 0; i < list.size(); ++i)
      if (AudioPropsEqualOf(list[i], *props)) return static_cast<int>(i);
    if (!add) return -1;
    list.push_back(*props);
    return static_cast<int>(list.size() - 1);
  }
  // The output computation of the class (Traits::OutputCompute).
  int OutputFormatCompute(K_AV_PROPS* in, K_AV_PROPS* out) { return Traits::OutputCompute(Owner(), *this, in, out); }

 protected:
  T* Owner() { return static_cast<T*>(this); }

  static bool AudioPropsEqualOf(const K_AUD_PROPS& a, const K_AUD_PROPS& b) {
    return a.nChannels == b.nChannels && a.nBitsPerSample == b.nBitsPerSample && a.nSamplesPerSec == b.nSamplesPerSec;
  }
  bool VideoListEmpty(int type) {
    SynchroGuard g(lock, false);
    return videoLists[type].empty();
  }
  bool AudioListEmpty(int type) {
    SynchroGuard g(lock, false);
    return audioLists[type].empty();
  }
  // True unless "kxconverter.enabled" is on and "format.set_default_pixelformat" off.
  bool DefaultPixelFormat() {
    return !(OwnerPropBool(Owner(), u"kxconverter.enabled", false) &&
             !OwnerPropBool(Owner(), u"format.set_default_pixelformat", true));
  }
  static HRESULT NameOf(const K_VID_PROPS& v, BSTR* name) {
    OLECHAR text[128];
    *name = SysAllocString(VideoFormatDisplayName(&v, text));
    return *name ? S_OK : E_OUTOFMEMORY;
  }
  static HRESULT NameOf(const K_AUD_PROPS& a, BSTR* name) {
    OLECHAR text[128];
    *name = SysAllocString(AudioFormatDisplayName(&a, text));
    return *name ? S_OK : E_OUTOFMEMORY;
  }
  template <class P>
  static HRESULT Out(const P& p, P* out, BSTR* name) {
    if (name) {
      BSTR n = nullptr;
      const HRESULT hr = NameOf(p, &n);
      if (FAILED(hr)) return hr;
      *name = n;
    }
    if (out) *out = p;
    return S_OK;
  }
};
