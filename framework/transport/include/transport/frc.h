// KConverterRC2: the frame-rate conversion slots of the active converter.
// For every input video frame it decides which output slots of the
// object's output frame rate the frame fills: once, several times, not at
// all, as its first or second field, or combined with the next frame; the
// converter renders the queued slots when the answer is 0.
//
// Times are 100-ns units; round() is half away from zero. A channel keeps
// its time line from the first frame, every break and every change of
// output rate or speed: origin (the input start that began it), grid origin
// (the origin snapped to the output grid) and the output position relative
// to the grid origin. While input and output rates match (within 0.001),
// durations match the input period (within 1 ms), the speed is 1 and the
// input is not live, frames pass through one slot each; the first frame
// that fails those tests engages the conversion until the next reset.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <atlbase.h>
#include <windows.h>

#include <runtime/blob.h>
#include <runtime/holders.h>
#include <runtime/synchro.h>
#include <typelib/types.h>
#include <video/framegeometry.h>

// The kinds of output slots.
enum ConverterSlotKind : int32_t {
  eCSK_Next = -2,       // combined with the next input frame (the renderer keeps it, then makes it 2)
  eCSK_NextField = -1,  // the same for interlaced input
  eCSK_Field1 = 0,      // the first field (the first half of the input's time)
  eCSK_Field2 = 1,      // the second field
  eCSK_Frame = 2,       // the whole input frame
};

struct ConverterSlot {
  int32_t kind = eCSK_Frame;
  int64_t rendered = 0;
  int64_t reserved = 0;
  K_VID_PROPS inputFormat{};  // filled by the renderer
  K_TIME inputTime{};         // kind 0: end at the middle; kind 1: start at the middle
  K_TIME outputTime{};
  int64_t offset = 0;         // input start - output start
  BYTE work[64] = {};         // the renderer's
  std::u16string name;
  CComPtr<IUnknown> source;
  CComPtr<IUnknown> second;
};
using ConverterSlotQueue = std::deque<ConverterSlot>;

// --- the converter's work records ---------------------------------------------

// Up to six plane blocks of the C heap with two counts; freed with it.
struct PlaneBuffers {
  int32_t count[2] = {0, 0};
  void* planes[6] = {};
  PlaneBuffers() = default;
  ~PlaneBuffers();
  PlaneBuffers(const PlaneBuffers&) = delete;
  PlaneBuffers& operator=(const PlaneBuffers&) = delete;
};

struct ConverterBufferPair {
  PlaneBuffers sets[2];
  CAutoCritSec lock;
  int64_t pointers[4] = {0, 0, 0, 0};
  int32_t values[3] = {0, 0, 0};
  double value = 0.0;
  CHandleHolder handles[2];
};

// The part every work record starts with.
struct ConverterWorkBase {
  void* pointer1 = nullptr;
  int64_t value1 = 0;
  void* pointer2 = nullptr;
  CAutoCritSec lock;
  int64_t value2 = 0;
};

struct ConverterWorkBuffer : ConverterWorkBase {
  ConverterBufferPair pair;
  BYTE flag = 0;
};

struct ConverterWorkArea : ConverterWorkBase {
  CBLOBHolder<CHeapAlloc> blocks[3];
  ConverterWorkBuffer buffers[3];
  CAutoCritSec areaLock;
  BYTE flag = 1;
  ConverterWorkArea() {
    for (auto& b : buffers) b.flag = 0;
  }
};

// --- one channel ------------------------------------------------------------

struct ConverterChannel {
  ConverterSlotQueue slots;
  int64_t origin = INT64_MIN;
  int64_t gridOrigin = INT64_MIN;
  int64_t lastEnd = INT64_MIN;
  bool resynchronise = false;
  bool engaged = false;
  double position = 0;
  double outputRate = 0;
  double speed = 1.0;
  int64_t phase = 0;
  std::vector<CComPtr<IUnknown>> held;  // frames kept for rendering
  ConverterWorkArea work[4];
};

// Times unset, position 0, output rate 0, speed 1.0, flags cleared, phase
// 0, slot queue emptied.
void ConverterChannelReset(ConverterChannel& channel);

class KConverterRC2 {
 public:
  KConverterRC2();
  KConverterRC2(const KConverterRC2&) = delete;
  KConverterRC2& operator=(const KConverterRC2&) = delete;

  // The slots `in` (with its format) fills at the output format's rate into
  // `queue` (the channel's own). mode: 1 when the speed is positive, else 0
  // (above 1: always combine); speed: the playback rate. 0: render the
  // queued slots now; 1: nothing to render yet.
  static int ConvertTimes(ConverterChannel& channel, const K_TIME& in, const K_VID_PROPS& inFormat,
                          const K_VID_PROPS& outFormat, ConverterSlotQueue& queue, int mode, double speed);
  // The input time normalised onto the channel's time line (see the file
  // comment), relative to the origin and divided by the speed.
  static K_TIME NormalizeTime(ConverterChannel& channel, const K_TIME& in, const K_VID_PROPS& inFormat,
                              const K_VID_PROPS& outFormat, double speed);
  static bool FillSlots(ConverterChannel& channel, const K_TIME& t, int inFields, double& position, double period,
                        int outFields, ConverterSlotQueue& queue, bool combine);

  ConverterChannel channels[2];
  // The picture side: geometry, conversion into the output format (two
  // field threads, a conversion context per field) and the mirror.
  video::RatePictureConverter pictures;
  CAutoCritSec lock;  // the converter's own lock (ConvertTimesLocked)
  CAutoCritSec locks[2];
  uint32_t word = 0x4000;
};

// A frame converted to the target video format by the converter's picture
// side (`mode` the entry kind: 2 a whole frame, 0 or 1 a field taken), then
// mirrored when the props node's "mirror" says so ("horz", "vert",
// "both"). E_POINTER without converter, frame or result; the conversion's
// failure otherwise. The result carries the target format.
HRESULT FrameFlipMirror(KConverterRC2* converter, IUnknown* frame, IUnknown* second, const K_VID_PROPS* target,
                        int32_t mode, IKFrame_I** out, XMLParse::CoXMLNode* props);

// ConvertTimes on the converter's first channel under its own lock.
int ConvertTimesLocked(KConverterRC2& converter, const K_TIME& in, const K_VID_PROPS& inFormat,
                       const K_VID_PROPS& outFormat, ConverterSlotQueue& queue, int mode, double speed);
inline int ActiveFrcStep(KConverterRC2& converter, const K_TIME& in, const K_VID_PROPS& inFormat,
                         const K_VID_PROPS& outFormat, ConverterSlotQueue& queue, int mode, double speed) {
  return ConvertTimesLocked(converter, in, inFormat, outFormat, queue, mode, speed);
}
