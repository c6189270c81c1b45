// Frames of the runtime module for the audio tests (the module is found
// through the manifest beside the test program), with audio generated in
// the test, and the small owner of audio tracks the tests drive.
#pragma once

#include <gtest/gtest.h>

#include <atlbase.h>
#include <atlcom.h>
#include <objbase.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <proptree/xmlnode.h>
#include <runtime/runtimeobj.h>
#include <typelib/frames.h>

#include "audio/tracks.h"

namespace audiotest {

// Enters the process's apartment once and finds the runtime object.
inline IKXFactory* Runtime() {
  static const bool entered = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  (void)entered;
  return KXFactoryGet();
}

// A sample value in 16-bit units written in the sample format of `bits`
// (24-bit shifted up by 8 into three bytes, 32-bit by 16, float / 32768).
inline void PutSample(std::vector<BYTE>& out, int bits, double v16) {
  if (bits == 16) {
    const int16_t s = static_cast<int16_t>(std::lround(v16));
    out.insert(out.end(), reinterpret_cast<const BYTE*>(&s), reinterpret_cast<const BYTE*>(&s) + 2);
  } else if (bits == 24 || bits == 20) {
    const int32_t s = static_cast<int32_t>(std::lround(v16)) * 256;
    out.push_back(static_cast<BYTE>(s)), out.push_back(static_cast<BYTE>(s >> 8)),
        out.push_back(static_cast<BYTE>(s >> 16));
  } else if (bits == 32) {
    const int32_t s = static_cast<int32_t>(std::lround(v16)) * 65536;
    out.insert(out.end(), reinterpret_cast<const BYTE*>(&s), reinterpret_cast<const BYTE*>(&s) + 4);
  } else {
    const float s = static_cast<float>(v16 / 32768.0);
    out.insert(out.end(), reinterpret_cast<const BYTE*>(&s), reinterpret_cast<const BYTE*>(&s) + 4);
  }
}

// A frame with `samples` samples of `channels` channels; value(c, i) in
// 16-bit units. Video: none unless `video` names a format and size.
inline CComPtr<IKXFrame> MakeFrame(int channels, int samples, int bits, int rate, int split,
                                   const std::function<double(int, int)>& value, const K_VID_PROPS* video = nullptr) {
  K_AV_PROPS p{};
  if (video) p.vidProps = *video;
  p.audProps = {channels, rate, bits, split};
  std::vector<BYTE> audio;
  for (int i = 0; i < samples; ++i)
    for (int c = 0; c < channels; ++c) PutSample(audio, bits, value(c, i));
  CComPtr<IKXFrame> f;
  IKXFactory* runtime = Runtime();
  EXPECT_NE(runtime, nullptr);
  if (!runtime) return f;
  EXPECT_EQ(runtime->KXFrameCreateFromMem(&p, nullptr, samples, audio.empty() ? nullptr : audio.data(), &f, nullptr),
            S_OK);
  return f;
}

// The frame's audio per channel in 16-bit units (see PutSample).
inline std::vector<std::vector<double>> Channels(IKXFrame* f, K_AUD_PROPS* props = nullptr) {
  K_AV_PROPS p{};
  f->KXAVPropsGet(&p, nullptr);
  if (props) *props = p.audProps;
  INT bytes = 0;
  BYTE* data = nullptr;
  f->KXAudioGetBytes(&bytes, &data);
  const int ch = p.audProps.nChannels, bits = p.audProps.nBitsPerSample;
  const int size = (std::abs(bits) + 7) / 8;
  std::vector<std::vector<double>> out(ch > 0 ? static_cast<size_t>(ch) : 0);
  if (ch <= 0 || !data) return out;
  const int samples = bytes / ch / size;
  for (int i = 0; i < samples; ++i) {
    for (int c = 0; c < ch; ++c) {
      const BYTE* s = data + (static_cast<size_t>(i) * ch + c) * size;
      double v;
      if (bits == 16) {
        int16_t x;
        std::memcpy(&x, s, 2);
        v = x;
      } else if (size == 3) {
        v = static_cast<double>(
                static_cast<int32_t>(uint32_t{s[0]} << 8 | uint32_t{s[1]} << 16 | uint32_t{s[2]} << 24) >> 8) /
            256.0;
      } else if (bits == 32) {
        int32_t x;
        std::memcpy(&x, s, 4);
        v = x / 65536.0;
      } else {
        float x;
        std::memcpy(&x, s, 4);
        v = x * 32768.0;
      }
      out[static_cast<size_t>(c)].push_back(v);
    }
  }
  return out;
}

// The small owner: its IUnknown (the ATL object), its output audio format
// and its "audio" node.
class ATL_NO_VTABLE Owner : public CComObjectRootEx<CComMultiThreadModel>, public IKAudioImpl<Owner> {
 public:
  BEGIN_COM_MAP(Owner)
  COM_INTERFACE_ENTRY(IKAudio)
  COM_INTERFACE_ENTRY(IKAudio_I)
  END_COM_MAP()

  static CComPtr<IKAudio> Make(Owner** self = nullptr) {
    CComObject<Owner>* o = nullptr;
    EXPECT_EQ(CComObject<Owner>::CreateInstance(&o), S_OK);
    CComPtr<IKAudio> audio(o);
    if (self) *self = o;
    return audio;
  }

  K_AUD_PROPS output{2, 48000, 16, 0};
  XMLParse::XMLNodePtr root = XMLParse::XMLNodePtrCreate(u"object");

  bool AudioOutputFormatGet(K_AUD_PROPS* p) {
    *p = output;
    return true;
  }
  XMLParse::XMLNodePtr AudioPropsNodeGet() { return XMLParse::NodeByPathFind(root.Get(), u"audio", true); }
};

// Track number n of an owner.
inline CComPtr<IKAudioTrack> Track(IKAudio* audio, int n) {
  CComPtr<IKAudioTrack> t;
  EXPECT_EQ(audio->AudioTrackGetByIndex(n, nullptr, &t), S_OK) << "track " << n;
  return t;
}

}  // namespace audiotest
