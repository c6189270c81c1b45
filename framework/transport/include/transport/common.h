// What every part of the transport shares: result codes the platform
// headers may leave out, channel ids, COM identity, frame flags and the
// test of data-only frames.
#pragma once

#include <atlbase.h>
#include <oleauto.h>
#include <vfwmsgs.h>
#include <windows.h>

#include <typelib/frames.h>
#include <typelib/internal.h>
#include <typelib/types.h>

#include <object/services.h>

#include <proptree/nodepath.h>
#include <proptree/xmlnode.h>

#ifndef ERROR_END_OF_MEDIA
#define ERROR_END_OF_MEDIA 1100L
#endif
#ifndef ERROR_EMPTY
#define ERROR_EMPTY 4306L
#endif

// Channel ids compare case-sensitively; a null id equals the empty one.
bool ChannelIdEqual(BSTR a, BSTR b);
inline bool ChannelIdIsEmpty(BSTR id) { return !id || SysStringLen(id) == 0; }

// Whether two interface pointers belong to one COM object (compared
// through IUnknown); two nulls are the same object.
bool ComObjectsEqual(IUnknown* a, IUnknown* b);

// Frame flags of the transport (eFFlags of a K_TIME).
inline bool FrameFlagsBreak(INT32 flags) { return (flags & 0x31) == eKFF_Break; }
inline bool FrameFlagsPause(INT32 flags) { return (flags & 0x21) == 0x21; }
inline bool FrameFlagsLive(INT32 flags) { return (flags & eKFF_Live) != 0; }
inline bool FrameFlagsNet(INT32 flags) { return (flags & eKFF_Net) != 0; }

// Everything of a frame at once (FrameAllGet of the internal interface).
struct FrameContents {
  K_TIME time{};
  K_AV_PROPS props{};
  INT cbAudio = 0, cbVideo = 0;
  BYTE* audio = nullptr;
  BYTE* video = nullptr;
  HRESULT Read(IKFrame_I* frame) { return frame->FrameAllGet(&time, &props, &cbAudio, &audio, &cbVideo, &video); }
};

// --- frames the other subsystems hand around --------------------------------

// A clone made by the runtime object, asked for the interface Q.
// CO_E_CLASS_CREATE_FAILED without the runtime object; the factory's or the
// query's failure.
template <class Q>
HRESULT FrameClone(IUnknown* frame, CComPtr<Q>& out, eKFrameClone type, eKXCC fourcc) {
  out.Release();
  return FrameCloneByFactoryAs(frame, __uuidof(Q), reinterpret_cast<void**>(&out), type, fourcc);
}
// With `keep`, a frame of this process already in the wanted pixel format
// is kept (relabelled in place, "override", when only the label differs:
// HDYC/UYVY, RGB32/ARGB32); otherwise the holder's frame is replaced by a
// clone of that kind and format. On failure the holder keeps its frame.
HRESULT FrameCloneIfNeeded(bool keep, CComPtr<IKXFrame>& holder, eKFrameClone type, eKXCC fourcc);
// Both frames carry the same picture: the same picture id (KXAllGet), or
// the same object when the ids are not set; two empty frames count as the
// same.
bool FrameSamePicture(IUnknown* a, IUnknown* b, bool byVideoId = true);

// A frame that carries neither valid video (a video buffer of more than 8
// bytes, or GPU texture flags, with a width, a height and a pixel format)
// nor valid audio (an audio buffer of more than 8 bytes with channels, bits
// and a rate), and that answers the internal frame interface (its frame
// record read with no outputs succeeds): a frame of side data only. Reader
// queues carry such frames without counting them against their bound.
bool FrameIsDataOnly(IKXFrame* frame);

// The owner's services that the parts find by name: its statistics node
// (StatisticsNodeGet), its property root (PropsNodeGet) and typed reads of
// the root; empty, or the default, when the owner offers none.
template <class T>
XMLParse::XMLNodePtr OwnerStatisticsNode(T* owner) {
  if constexpr (requires(T* t) { t->StatisticsNodeGet(); }) return owner->StatisticsNodeGet();
  else return {};
}
template <class T>
XMLParse::XMLNodePtr OwnerPropsRoot(T* owner) {
  if constexpr (requires(T* t) { t->PropsNodeGet(); }) return owner->PropsNodeGet();
  else return {};
}
// The node of the owner's object settings: ObjectConfigNodeGet() when the
// owner keeps them apart from its root (the composer and the file object
// keep them in their "object" node), else its property root.
template <class T>
XMLParse::XMLNodePtr OwnerSettingsNode(T* owner) {
  if constexpr (requires(T* t) { t->ObjectConfigNodeGet(); }) {
    XMLParse::XMLNodePtr node = owner->ObjectConfigNodeGet();
    if (node) return node;
  }
  return OwnerPropsRoot(owner);
}
// Typed reads of a setting: the root's attribute, else (for an owner with
// a settings node of its own) that node's.
template <class T>
int OwnerPropInt(T* owner, const OLECHAR* name, int defaultValue) {
  XMLParse::XMLNodePtr root = OwnerPropsRoot(owner);
  bool found = false;
  const int value = root ? XMLParse::NodeAttributeIntGet(root.Get(), name, defaultValue, &found) : defaultValue;
  if (found) return value;
  if constexpr (requires(T* t) { t->ObjectConfigNodeGet(); }) {
    XMLParse::XMLNodePtr node = owner->ObjectConfigNodeGet();
    if (node && node != root) return XMLParse::NodeAttributeIntGet(node.Get(), name, defaultValue);
  }
  return value;
}
template <class T>
bool OwnerPropBool(T* owner, const OLECHAR* name, bool defaultValue) {
  XMLParse::XMLNodePtr root = OwnerPropsRoot(owner);
  bool found = false;
  const bool value = root ? XMLParse::NodeAttributeBoolGet(root.Get(), name, defaultValue, &found) : defaultValue;
  if (found) return value;
  if constexpr (requires(T* t) { t->ObjectConfigNodeGet(); }) {
    XMLParse::XMLNodePtr node = owner->ObjectConfigNodeGet();
    if (node && node != root) return XMLParse::NodeAttributeBoolGet(node.Get(), name, defaultValue);
  }
  return value;
}

// --- frames of a stream in the composer's format ------------------------------

// A frame converted by its own IKXFrame::KXConvert. E_NOINTERFACE when it
// is no IKXFrame (or for no frame), the method's failure, 1 when nothing
// came back.
HRESULT FrameKXConvert(IUnknown* frame, const K_AV_PROPS* target, IKXFrame** out, INT* framesRest = nullptr,
                       const OLECHAR* props = nullptr, const OLECHAR* converterId = nullptr);
// The frame as an internal frame that carries what `format` asks for: 1
// (out untouched) without a format; E_UNEXPECTED when it is no IKXFrame.
// A frame without valid video (or with fewer than 4 video bytes and no GPU
// picture) gets a new frame of the format's video with its time, its audio
// and side data when the format's video is valid; a frame without valid
// audio gets silence of the format's audio for its duration.
HRESULT FrameToInternal(IUnknown* frame, const K_AV_PROPS* format, IKFrame_I** out);
