// The frame: format, times, video and audio buffers and side data, with the
// operations the frame interfaces offer. Every operation takes the frame's
// lock; the frame may be shared by any number of threads. Addresses handed
// out (video, audio, data items) stay valid while the frame lives and the
// buffer they belong to is not replaced.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>
#include <unknwn.h>

#include <typelib/types.h>

#include "mempool.h"
#include "picture.h"
#include "sidedata.h"

namespace kxrt {

class Frame;

// A counted reference to a frame.
class FrameRef {
 public:
  FrameRef() = default;
  explicit FrameRef(Frame* adopted) : f_(adopted) {}
  FrameRef(const FrameRef& o);
  FrameRef(FrameRef&& o) noexcept : f_(o.f_) { o.f_ = nullptr; }
  FrameRef& operator=(FrameRef o) noexcept {
    std::swap(f_, o.f_);
    return *this;
  }
  ~FrameRef();
  Frame* get() const { return f_; }
  Frame* operator->() const { return f_; }
  explicit operator bool() const { return f_ != nullptr; }
  Frame* detach() {
    Frame* f = f_;
    f_ = nullptr;
    return f;
  }

 private:
  Frame* f_ = nullptr;
};

// Text to draw on a picture, already laid out by the caller's options.
struct PrintRequest;

class Frame {
 public:
  virtual ~Frame();

  // Frames are made by these and come back with one reference.
  static Frame* New();  // overridden by the COM layer (SetFactoryHook)
  using NewHook = Frame* (*)();
  static void SetFactoryHook(NewHook hook);

  // A frame of the given format. Null video: the frame's own picture,
  // cleared to black unless `noFill`; null audio with samples: silence.
  static HRESULT CreateFromMem(const K_AV_PROPS* props, const BYTE* video, int nAudioSamples, const BYTE* audio,
                               bool noFill, FrameRef* out);
  // A frame with a plain buffer of cb bytes (not cleared) and no format.
  static HRESULT CreatePlain(int64_t cb, FrameRef* out);
  // A frame whose picture is memory it does not own (a GPU frame over its
  // texture): the block keeps that memory alive. E_INVALIDARG when the
  // format's picture does not fit the bytes.
  static HRESULT CreateOver(const K_AV_PROPS* props, BlockRef block, uint8_t* ptr, int64_t bytes, FrameRef* out);

  // The frame's one reference count (the COM layer's AddRef and Release
  // forward here).
  ULONG Ref() { return static_cast<ULONG>(refs_.fetch_add(1, std::memory_order_relaxed) + 1); }
  ULONG Unref();

  // ---- format and time
  HRESULT AVPropsGet(K_AV_PROPS* props, INT* samples);
  HRESULT AVPropsSet(const K_AV_PROPS* props, std::u16string_view remap);
  HRESULT TimeGet(K_TIME* t);
  HRESULT TimeSet(const K_TIME* t);
  HRESULT AllGet(KX_FRAME_INFO* info);

  // ---- audio
  HRESULT AudioGetBytes(INT* cb, BYTE** data);
  HRESULT AudioSet(const K_AUD_PROPS* props, int64_t cb, const BYTE* data);
  HRESULT AudioAlloc(const K_AUD_PROPS* props, int64_t samples);
  HRESULT AudioChannelGetBytes(int channel, bool create, INT* cb, BYTE** data);
  HRESULT AudioChannelsUpdate();
  // channels: null all; "recalc_vu_meters" measures only.
  HRESULT AudioGain(const char16_t* channels, size_t length, double startDb, double endDb);
  // Copies the audio out, or changes the samples in place, under the
  // frame's lock (so the buffer cannot be replaced meanwhile).
  HRESULT AudioCopy(K_AUD_PROPS* props, std::vector<uint8_t>* samples, int64_t* count);
  HRESULT AudioModify(const std::function<void(uint8_t* data, const K_AUD_PROPS& props, int64_t count)>& fn);
  // Hands the frame a block of interleaved audio bytes (null data: cb
  // bytes of silence; 0 bytes: no audio). The bytes are read in the current
  // audio format, and in the format of the next format set (AVPropsSet)
  // when that comes before any other change of the audio: callers hand the
  // bytes first and their format after.
  HRESULT AudioBytesSet(int64_t cb, const BYTE* data);

  // ---- video
  HRESULT VideoGetBytes(INT* cb, BYTE** data);
  BYTE* VideoPointer();
  HRESULT VideoGetBytesEx(KX_VID_PTR* ptr);
  // The picture as a view; E_UNEXPECTED without one (no buffer, no layout
  // or a buffer too small for the format).
  HRESULT PictureGet(PictureView* view);
  // The same, with a reference that keeps the picture's memory alive while
  // the caller reads it, even if the frame takes another buffer meanwhile.
  HRESULT PictureHold(PictureView* view, BlockRef* hold);
  HRESULT Clone(eKFrameClone type, eKXCC fcc, FrameRef* out);
  HRESULT Cut(int field, const RECT* rect, FrameRef* out);
  // Blends a picture (or fills with `color` when src is null) into the
  // rectangle at x, y (pixels); w, h <= 0 take the source's size. A
  // premultiplied source is blended as such (BlendPicture).
  HRESULT Overlay(const PictureView* src, const PictureView* mask, int x, int y, int w, int h, double alpha,
                  uint32_t color, bool premultiplied = false);
  HRESULT VideoLock(eKXLockType type, eKXCC fcc, K_VID_PROPS* props, KX_VID_PTR* ptr);
  HRESULT VideoUnlock();

  // ---- blocks
  HRESULT Save(eKFrameClone kinds, std::vector<uint8_t>* out);
  HRESULT Load(eKFrameClone kinds, const uint8_t* p, size_t n);

  // ---- side data (see SideData)
  // Copies of all items (objects with a new reference), and items merged
  // in from another store (same names replaced).
  void SideCopy(SideData* into);
  void SideMerge(const SideData& from);
  bool SideEmpty();
  HRESULT DataSet(std::u16string_view name, int32_t cb, int64_t value);
  bool DataGet(std::u16string_view name, int32_t* cb, int64_t* value);
  bool DataGetByIndex(size_t i, std::u16string* name, int32_t* cb, int64_t* value);
  HRESULT ObjSet(std::u16string_view name, IUnknown* obj);
  bool ObjGet(std::u16string_view name, IUnknown** obj);
  bool ObjGetByIndex(size_t i, std::u16string* name, IUnknown** obj);
  HRESULT StrSet(std::u16string_view name, const char16_t* value, size_t length);
  bool StrGet(std::u16string_view name, std::u16string* value);
  bool StrGetByIndex(size_t i, std::u16string* name, std::u16string* value);

  // Replaces format, time and buffers with copies of the given ones (the
  // format stored as it is; audio samples in its audio format).
  HRESULT Assign(const K_AV_PROPS& props, const K_TIME& time, const BYTE* video, int64_t cbVideo, const BYTE* audio,
                 int64_t samples);

  // Drops both buffers and the side data objects.
  HRESULT ReleaseBuffers();

  // The identity of the picture: equal for frames that share it.
  int64_t VideoId();
  // The owner of the picture's block (a GPU frame's texture object), with a
  // reference; null for pictures in the pool's memory.
  IUnknown* VideoOwner();
  // Puts the picture into memory of another owner (the same layout with
  // the given row bytes): copies it there and takes the format's GPU flags.
  HRESULT VideoMove(BlockRef block, uint8_t* ptr, int64_t bytes, const K_VID_PROPS& props);

 protected:
  Frame();

 private:
  struct Locked;
  HRESULT PictureLocked(PictureView* view) const;
  void AttachVideo(BlockRef block, uint8_t* ptr, int64_t bytes);
  void MeasureLocked(bool original);
  // Levels of audio set at creation are measured when first needed: before
  // the props are read or replaced, or the audio is handed out, changed or
  // dropped. A reader sees the levels of the audio as it was set.
  void LevelsResolveLocked() {
    if (levelsPending_) MeasureLocked(true);
  }
  HRESULT AudioSetLocked(const K_AUD_PROPS& p, int64_t samples, const BYTE* data);
  // The sample count of the audio bytes in the current audio format.
  void AudioRecountLocked();
  void AudioDropLocked();
  int64_t AudioBytesLocked() const;
  void DropShadowLocked();

  std::atomic<long> refs_{1};
  std::mutex m_;
  K_AV_PROPS props_{};
  K_TIME time_{};
  // Video: a block (possibly shared with other frames) and the part of it
  // this frame shows.
  BlockRef video_;
  uint8_t* videoPtr_ = nullptr;
  int64_t videoBytes_ = 0;
  int64_t videoId_ = 0;
  // Audio: interleaved samples in props_.audProps. audioBytes_ are the
  // bytes the block holds; audioSamples_ whole samples of the current
  // format fit in them (never more). Bytes handed in by AudioBytesSet are
  // "untyped" until the next format set reads them in its format.
  BlockRef audio_;
  int64_t audioBytes_ = 0;
  int64_t audioSamples_ = 0;
  bool audioUntyped_ = false;
  bool levelsPending_ = false;  // both level records still to be measured
  // Channel-wise copy of the audio while it is written channel by channel.
  BlockRef shadow_;
  int shadowChannels_ = 0;
  // A lock of the picture in another pixel format.
  BlockRef lockBuf_;
  PictureView lockView_;
  Matrix lockMatrix_ = Matrix::BT601;
  bool lockWrite_ = false;
  bool locked_ = false;
  SideData side_;
};

inline FrameRef::FrameRef(const FrameRef& o) : f_(o.f_) {
  if (f_) f_->Ref();
}
inline FrameRef::~FrameRef() {
  if (f_) f_->Unref();
}

// Bytes a picture needs in memory: up to the end of the last row's pixels.
int64_t PictureBytesNeeded(const PictureLayout& l);

// The pixel rectangle of a KX_RECT on a picture of W x H; widths or heights
// of 0 or less stay 0 (the caller picks a size).
void RectToPixels(const KX_RECT& r, int W, int H, int* x, int* y, int* w, int* h);

}  // namespace kxrt
