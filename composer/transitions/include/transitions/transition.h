// Stream transitions: the state one composer stream item keeps for the
// transition into it. When the stream list replaces a playing stream by a
// new item with a time, the new item's transition mixes the outgoing
// source's frames into its own until every position passes 1 (video by a
// crossfade, a crossfade through a still picture, a wipe or the runtime's
// GPU transition; audio by two ramps of their own). The outgoing source
// keeps delivering; its frames are handed to the transition instead of the
// mix, and its delivery thread is paced by the incoming stream's.
//
// Who calls what (docs/transitions.md has the sequence):
// - the stream list (add with replacement): TransitionPropsBuild, InitDX,
//   Start, Stop; its lookup of a sender's stream: HasFromSource;
// - the mix cycle's per-stream receive: FrameRoute for every frame of a
//   stream or of its outgoing source.
#pragma once

#include <atomic>
#include <cstdint>

#include <atlbase.h>
#include <windows.h>

#include <audio/audiobuffer.h>
#include <proptree/xmlnode.h>
#include <runtime/average.h>
#include <runtime/blob.h>
#include <runtime/synchro.h>
#include <transport/frc.h>
#include <typelib/frames.h>
#include <typelib/internal.h>
#include <typelib/types.h>

#include "transitions/dxtransitions.h"

// Results of the frame route.
inline constexpr HRESULT kTransitionNone = static_cast<HRESULT>(0x80040227);
inline constexpr HRESULT kTransitionNotFromSource = static_cast<HRESULT>(0x80040208);
inline constexpr HRESULT kTransitionUnknownSender = static_cast<HRESULT>(0x80040203);

// What the transition needs of the item that carries it (the stream item
// implements it; tests stand in for it).
class TransitionItem {
 public:
  // The item's identity: the sender its own frames come from.
  virtual IUnknown* TransitionItemIdentity() = 0;
  // "trans_pos" of the item's property tree when it is there and the item
  // is a composer stream: true with the value.
  virtual bool TransitionPositionGet(double* position) = 0;
  // Manual: "trans_pos" = 0.0; otherwise "trans_pos" removed.
  virtual void TransitionPositionReset(bool manual) = 0;
  // One statistics text under the item's "stat" node.
  virtual void TransitionStatisticSet(const OLECHAR* name, const OLECHAR* text) = 0;

 protected:
  ~TransitionItem() = default;
};

class IKTransitionImpl;

// The outgoing item as TransitionStart reads it.
struct TransitionOutgoing {
  IUnknown* source = nullptr;              // its inner source (IKPacker_I); no copy is made
  bool external = false;                   // its "external_object"
  bool audio = true;                       // its "audio"
  bool close = false;                      // closed after its stop (an inner object the composer made)
  IKTransitionImpl* transition = nullptr;  // the transition it was itself receiving, stopped first
};

// The transition description from the add call's parameter text and time:
// empty when no transition is asked for (time 0 is a cut whatever the
// text says; a negative time a manual transition).
XMLParse::XMLNodePtr TransitionPropsBuild(const OLECHAR* param, double time);

class IKTransitionImpl {
 public:
  explicit IKTransitionImpl(TransitionItem* item);
  ~IKTransitionImpl();
  IKTransitionImpl(const IKTransitionImpl&) = delete;
  IKTransitionImpl& operator=(const IKTransitionImpl&) = delete;

  // Prepares the wipe before the first mixed frame (a live outgoing
  // stream): the surfaces for the two streams' output formats and the
  // composer's, and the transform of the type.
  HRESULT InitDX(const OLECHAR* type, const K_VID_PROPS& fromVideo, const K_VID_PROPS& toVideo,
                 const K_AV_PROPS& output);
  // 0 when started, 1 for an empty description. Stops the outgoing item's
  // own transition first; a transform prepared by InitDX survives.
  int Start(const TransitionOutgoing& outgoing, XMLParse::CoXMLNode* description, bool manual);
  // Ends any transition: both sides released, the outgoing source
  // disconnected and (unless external) stopped on the thread pool.
  void Stop(bool resetTransform);
  void Reset(bool resetTransform);
  // A from source is set and (with a sender) it is that object.
  bool HasFromSource(IUnknown* sender);
  // Every frame of the stream or of its outgoing source. 1: the outgoing
  // frame was taken (drop it); 0: the incoming frame, with the mixed frame
  // in `result` (empty: use the frame as it came); kTransitionNone when no
  // transition runs; kTransitionUnknownSender for another sender.
  HRESULT FrameRoute(IUnknown* sender, IUnknown* frame, CComPtr<IKFrame_I>& result, const K_AV_PROPS& output);

  // The transition's video format for a frame (all zero when none runs or
  // the sender is not the outgoing source).
  K_VID_PROPS FormatGet(IUnknown* sender, const K_VID_PROPS& frameVideo, const K_AV_PROPS& output);

  bool Running();
  // How often the incoming side stopped waiting for a late outgoing side.
  int64_t FromLateCount() const { return fromLate_.load(); }
  CDXTransitions2& Transform() { return dx_; }
  // The GPU transition in use (the runtime's converter when "gpu_pipeline"
  // was on at construction); tests may set another.
  void GpuTransitionSet(IKXTransition* gpu) { gpu_ = gpu; }

 private:
  HRESULT Transition_From(IUnknown* sender, IKFrame_I* frame, const K_AV_PROPS& output);
  HRESULT Transition_To(IUnknown* sender, IKFrame_I* frame, CComPtr<IKFrame_I>& result, const K_AV_PROPS& output);
  HRESULT Transition_MixVideo(IKFrame_I* to, IKFrame_I* from, double p, const K_AV_PROPS& output,
                              CComPtr<IKFrame_I>& mixed);
  HRESULT MixVideoGpu(IKFrame_I* to, IKFrame_I* from, double p, const K_AV_PROPS& output, CComPtr<IKFrame_I>& mixed);
  K_VID_PROPS FormatGetLocked(IUnknown* sender, const K_VID_PROPS& frameVideo, const K_AV_PROPS& output);
  void Publish(int index, const OLECHAR* name);
  // Waits for `event` at most `ms` (INFINITE without a limit): true when
  // it was signalled.
  static bool WaitFor(HANDLE event, DWORD ms);

  TransitionItem* item_;
  CAutoCritSec lock_;
  CComPtr<IKPacker_I> fromSource_;
  HANDLE fromReady_ = nullptr;
  HANDLE fromTaken_ = nullptr;
  int64_t startTime_ = 0;
  bool external_ = false;
  bool closeSource_ = false;
  CComPtr<IKFrame_I> fromFrame_;
  CAutoCritSec convLock_;
  KConverterRC2* fromConverter_ = nullptr;
  KConverterRC2* toConverter_ = nullptr;
  CComPtr<KAudioBuffer2> fromAudio_;
  CComPtr<KAudioBuffer2> toAudio_;
  CBLOBHolder<CHeapAlloc> scratch_;
  KAudioCalc sampleCounter_;
  XMLParse::XMLNodePtr description_;
  CDXTransitions2 dx_;
  CComPtr<IKFrame_I> picture_;
  CComPtr<IKFrame_I> pictureCache_;
  bool fromAudioOn_ = false;
  KTimeCorrector corrector_;
  CComPtr<IKXTransition> gpu_;
  KAverageTime stats_[4]{KAverageTime(100), KAverageTime(100), KAverageTime(100), KAverageTime(100)};
  // The outgoing side missed its time: the incoming side no longer waits
  // for it until it delivers again.
  bool fromLate_flag_ = false;
  std::atomic<int64_t> fromLate_{0};
};

// The operations under the names the stream list and the mix cycle use.
inline HRESULT Transition_InitDX(IKTransitionImpl& t, const OLECHAR* type, const K_VID_PROPS& fromVideo,
                                 const K_VID_PROPS& toVideo, const K_AV_PROPS& output) {
  return t.InitDX(type, fromVideo, toVideo, output);
}
inline int TransitionStart(IKTransitionImpl& t, const TransitionOutgoing& outgoing, XMLParse::CoXMLNode* description,
                           bool manual) {
  return t.Start(outgoing, description, manual);
}
inline void TransitionStop(IKTransitionImpl& t, bool resetTransform) { t.Stop(resetTransform); }
inline void TransitionReset(IKTransitionImpl& t, bool resetTransform) { t.Reset(resetTransform); }
inline bool TransitionHasFromSource(IKTransitionImpl& t, IUnknown* sender) { return t.HasFromSource(sender); }
inline HRESULT TransitionFrameRoute(IKTransitionImpl& t, IUnknown* sender, IUnknown* frame, CComPtr<IKFrame_I>& result,
                                    const K_AV_PROPS& output) {
  return t.FrameRoute(sender, frame, result, output);
}
inline K_VID_PROPS Transition_FormatGet(IKTransitionImpl& t, IUnknown* sender, const K_VID_PROPS& frameVideo,
                                        const K_AV_PROPS& output) {
  return t.FormatGet(sender, frameVideo, output);
}
