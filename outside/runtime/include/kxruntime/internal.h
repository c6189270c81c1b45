// Internal interfaces of the runtime module that have no entry in the shared
// type library: the frame's internal interface and the runtime object's
// frame-service interface. Code that carries the framework includes this
// header to reach them; the runtime module implements them.
//
// Their identifiers were chosen once (random, version 4) and never change.
#pragma once

#include <unknwn.h>
#include <oaidl.h>

#include <typelib/frames.h>
#include <typelib/types.h>

// ---------------------------------------------------------------------------
// IKFrame_I: the frame's internal interface. Its first seventeen methods are
// those of IKFrame in the same slots; the internal operations follow.
// ---------------------------------------------------------------------------
struct IKFrame_I : public IKFrame {
  // The address of the frame's video buffer (null without one).
  STDMETHOD(FrameVideoPointerGet)(BYTE** ppbVideo) = 0;  // 20
  // Hands the frame a block of interleaved audio bytes; null data gives
  // cbAudio bytes of silence, 0 bytes remove the audio. The bytes are read
  // in the frame's audio format, and in the audio format of the next
  // FrameAVPropsSet/KXAVPropsSet when that comes first: a caller may hand
  // the bytes first and their format after.
  STDMETHOD(FrameAudioBytesSet)(INT cbAudio, const BYTE* pbAudio) = 0;  // 21
  // Everything of the frame in one call; each out-parameter may be null.
  // The audio comes as a byte count (the sample count is the byte count
  // divided by channels times bytes per sample, or KXAllGet's
  // lAudioSamples). The addresses stay valid while the frame lives and its
  // buffers are not replaced.
  STDMETHOD(FrameAllGet)(K_TIME* pTime, K_AV_PROPS* pAVProps, INT* pcbAudio, BYTE** ppbAudio, INT* pcbVideo,
                         BYTE** ppbVideo) = 0;  // 22
  // The same as FrameAudioBytesSet, under the name the transport uses.
  STDMETHOD(FrameAudioReplace)(INT cbAudio, const BYTE* pbAudio) = 0;  // 23

 protected:
  ~IKFrame_I() = default;
};
CALDRE_DEFINE_UUID(IKFrame_I, 0x9BF19A19, 0x77AD, 0x47E1, 0x98, 0x95, 0x6F, 0x28, 0x9C, 0x8F, 0xFC, 0x7C);  // {9BF19A19-77AD-47E1-9895-6F289C8FFC7C}

// ---------------------------------------------------------------------------
// IKXFrameService_I: the runtime object's frame service. The frame-creation
// method sits in the seventh slot after IUnknown (slot 9); the six slots in
// front of it are reserved and answer E_NOTIMPL.
// ---------------------------------------------------------------------------
struct IKXFrameService_I : public IUnknown {
  STDMETHOD(FrameServiceReserved3)() = 0;
  STDMETHOD(FrameServiceReserved4)() = 0;
  STDMETHOD(FrameServiceReserved5)() = 0;
  STDMETHOD(FrameServiceReserved6)() = 0;
  STDMETHOD(FrameServiceReserved7)() = 0;
  STDMETHOD(FrameServiceReserved8)() = 0;
  // A frame with a plain data buffer of cbBuffer bytes (none for 0, not
  // cleared); the two further arguments must be 0. The frame comes back with
  // one reference for the caller; it answers IKFrame_I and IKXFrame too.
  STDMETHOD(FrameServiceCreate)(UINT cbBuffer, INT nReserved1, INT nReserved2, IKFrame** ppFrame) = 0;  // 9
  // A frame holding a picture loaded from an image file.
  STDMETHOD(FrameServiceLoad)(BSTR bsFileName, IKFrame** ppFrame, BSTR bsOptions) = 0;  // 10

 protected:
  ~IKXFrameService_I() = default;
};
CALDRE_DEFINE_UUID(IKXFrameService_I, 0x9222D713, 0x9BB7, 0x4399, 0xA0, 0x05, 0x4F, 0xAA, 0xB2, 0xD6, 0xB7, 0x90);  // {9222D713-9BB7-4399-A005-4FAAB2D6B790}
