// The geometry of frames an object delivers, read from its properties
// ("crop", "border_color", "flip", "mirror", "rotate"), and the picture
// conversion of the rate converter: the geometry stage before scaling, the
// conversion into the output format (interlaced pictures one field on each
// of two field threads) and the mirror after it.
//
// Frames are the runtime module's (IKFrame, IKFrame_I); new frames come
// from the process-wide runtime object. Frames whose video lives on the GPU
// are mirrored and turned by the calling thread's Direct3D 11 processor
// (render/dx11processor.h); the rate converter keeps them on the GPU.
#pragma once

#include <atomic>
#include <cstdint>

#include <atlbase.h>
#include <windows.h>

#include <proptree/nodepath.h>
#include <runtime/synchro.h>
#include <runtime/thread.h>
#include <typelib/frames.h>
#include <typelib/internal.h>

#include "video/convert.h"

namespace video {

// Steps of FrameGeometryApply (flags and the refused report).
enum GeometryStep : uint32_t { eGS_Crop = 1, eGS_Mirror = 2, eGS_Rotate = 4, eGS_All = 255 };

// A new frame of `source`'s picture turned a quarter (left or right) by
// Rotate90: its format is `target` with the source's pixel format when the
// target is strictly valid, else the source's with width and height and
// the aspect values exchanged, row bytes recomputed, both sizes positive.
// Times are copied, and the audio with `audio`. E_INVALIDARG without
// source or out, 0x80040248 for a source format that is not strictly
// valid, E_UNEXPECTED without video bytes, Rotate90's or the runtime's
// failure otherwise.
HRESULT FrameRotateCopy(bool left, IKFrame* source, IKFrame** out, const K_VID_PROPS* target, bool audio,
                        int32_t rotation);

// Crop (with "border_color" outside the picture), mirror and turn a frame
// by the node's properties, in that order, each step only with its flag.
// The result is the input frame itself when nothing applied. E_INVALIDARG
// without a node, E_NOINTERFACE when the frame is no IKFrame. A step that
// was asked for but could not be done (a crop the runtime cannot cut:
// inverted, or beyond the frame limits; a format the mirror or the turn
// does not take) leaves the frame as it was and sets its bit in `refused`.
// A frame on the GPU stays the same object: its texture is mirrored in
// place (BGRA, mirror alone), or the new texture is its "_buffer_" object.
HRESULT FrameGeometryApply(IUnknown* frame, const K_VID_PROPS* target, IKFrame** result, XMLParse::CoXMLNode* node,
                           uint32_t flags, uint32_t* refused = nullptr);
HRESULT FrameGeometryApply(IUnknown* frame, const K_VID_PROPS* target, IKFrame_I** result, XMLParse::CoXMLNode* node,
                           uint32_t flags, uint32_t* refused = nullptr);

// A frame of the runtime object with its own picture of `props` (not
// cleared) and no audio. CO_E_CLASS_CREATE_FAILED without the runtime
// object, E_OUTOFMEMORY when no frame comes back.
HRESULT FrameFromProps(const K_AV_PROPS& props, CComPtr<IKFrame_I>& out);

// The audio of `from` given to `to`, the frame its picture was cut or turned
// into (the geometry steps make pictures only). S_FALSE when there is
// nothing to carry: the same frame, no audio, or `to` has audio of its own.
HRESULT FrameAudioCarry(IUnknown* from, IUnknown* to);

// Copies the positive creation mark "__crtm_" of one frame to another;
// E_NOINTERFACE when the source has none.
HRESULT CreationMarkCopy(IUnknown* from, IUnknown* to);

// The geometry stage of the rate converter: crop (the same crop text rule
// as FrameGeometryApply) and turn the picture and the second field, then
// weave the two when both are there and alike. E_POINTER without picture
// or result. Crops and turns that could not be done set their bits in
// `refused`.
HRESULT RateConverterGeometryApply(IUnknown* picture, IUnknown* second, const K_VID_PROPS* target, IKFrame_I** result,
                                   XMLParse::CoXMLNode* node, uint32_t* refused = nullptr);

// Entry kinds of the output entries: field 1 or 2 of the picture to be
// taken, or the whole frame.
enum RateEntryKind : int32_t { eREK_Field1 = 0, eREK_Field2 = 1, eREK_Frame = 2 };

// The picture side of the rate converter: turns each outgoing picture into
// the object's output format. One conversion at a time (its own lock);
// the two field threads start with the first interlaced conversion that
// needs them and run until the converter is destroyed.
class RatePictureConverter {
 public:
  RatePictureConverter();
  ~RatePictureConverter();
  RatePictureConverter(const RatePictureConverter&) = delete;
  RatePictureConverter& operator=(const RatePictureConverter&) = delete;

  // The geometry stage, the conversion into `target` (none: the picture
  // after the geometry stage), the mirror by "mirror", the side data and
  // the marks carried over. The result comes AddRef'd.
  HRESULT Convert(IUnknown* picture, IUnknown* second, const K_VID_PROPS* target, int32_t kind, IKFrame_I** result,
                  XMLParse::CoXMLNode* node, uint32_t* refused = nullptr);
  // The scaling quality of the last conversion.
  int32_t Quality() const { return quality_.load(std::memory_order_relaxed); }
  // How many conversions ran on the field threads (tests).
  int FieldThreadRuns() const { return fieldRuns_.load(std::memory_order_relaxed); }

 private:
  struct FieldThread {
    CSimpleThreadCore thread;
    RatePictureConverter* owner = nullptr;
    int index = 0;
    HANDLE done = nullptr;
    HRESULT result = S_OK;
  };
  // A field worker: the thread routine enters the multithreaded apartment
  // around the loop; the loop converts field `index` at each wake until the
  // running flag is cleared, and sets the done event once more on leaving.
  static unsigned __stdcall FieldConvertWorkerThread(void* context);
  static HRESULT FieldConvertWorkerLoop(RatePictureConverter* owner, FieldThread* worker, int index);
  HRESULT FieldConvert(int a, bool perField, int32_t quality);
  HRESULT FieldsRun();

  CAutoCritSec lock_;
  ConvertContext contexts_[2];
  FieldThread fields_[2];
  CComPtr<IKFrame_I> source_, destination_;
  std::atomic<int32_t> quality_{0};
  std::atomic<int> fieldRuns_{0};
};

}  // namespace video
