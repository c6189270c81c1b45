// ObjectStatistics: the statistics block of a media object. For every frame
// the object hands on, Update publishes into the object's statistics node
// (its property child named by "object::statistics.extended", default
// "stat") what an operator watches on a live channel: format, flags and
// times of the frame, breaks, duplicates and skips, audio/video and
// hardware-time drift, loudness values, attached frames and packets,
// timecode continuity, frame age, and the frame-rate and jitter figures.
//
// The running totals restart at every reset: a change of frame rate or
// sample rate, a "reset" written into the node (removed by the reset), or
// construction. Names are written literally (a name taken from a frame's
// side data never becomes a "::" path) and cut at 511 characters.
//
// With "object::stat.debug" on and "object::stat.debug_tone" naming a
// frequency (Hz), the tone detector measures that frequency in channel 0 in
// windows of 50 ms ("debug_tone.min", "debug_tone.max", "debug_tone.count"
// of the last 64 windows).
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

#include <windows.h>

#include <proptree/xmlnode.h>
#include <runtime/average.h>
#include <runtime/blob.h>
#include <runtime/clock.h>
#include <runtime/synchro.h>
#include <typelib/types.h>

#include <audio/tonedetector.h>

// Counts the ancillary kinds a frame carries as named data items ("C608",
// "C708", "GA94", "SCTE-104", "SCTE-35") in the CC_COUNTERS kept under
// `name` beside the node, and writes the totals to the node's attribute
// `name` ("C608:%d C708:%d ATSC:%d SCTE-104:%d SCTE-35:%d"; "-" on the first
// call of a record when the frame carries none). The number of kinds found,
// -1 without a frame, node or name.
int CaptionCountersUpdate(IUnknown* frame, XMLParse::CoXMLNode* node, const OLECHAR* name);

class ObjectStatistics {
 public:
  static constexpr int kWindow = 128;

  ObjectStatistics();
  ObjectStatistics(const ObjectStatistics&) = delete;
  ObjectStatistics& operator=(const ObjectStatistics&) = delete;

  // Publishes one frame. E_NOINTERFACE for an object that is no frame,
  // E_INVALIDARG for an empty node; S_OK.
  HRESULT Update(IUnknown* frame, XMLParse::XMLNodePtr node, const OLECHAR* className = nullptr);
  HRESULT StatisticsUpdate(IUnknown* frame, XMLParse::XMLNodePtr node, const OLECHAR* className = nullptr) {
    return Update(frame, std::move(node), className);
  }
  // "timecode" as the timecode's description (TimecodeDescribe: the
  // playout objects) instead of its plain text (the media objects).
  void TimecodeDescribedSet(bool described) { timecodeDescribed_ = described; }
  // The internal reset and, with a node, the attribute reset
  // ("reset_counter" + 1; the counters, times and the request removed).
  void Reset(XMLParse::XMLNodePtr node);

  // The frame-rate figures of one update (called by Update under its lock).
  bool UpdateFrameRate(XMLParse::CoXMLNode* node, const K_TIME& corrected, int64_t arrival, int64_t offset);

 private:
  void ResetInternal();

  CBLOBHolder<CHeapAlloc> store_;  // the two sample rings
  double* intervals_ = nullptr;
  double* offsets_ = nullptr;
  int window_ = kWindow;
  int stored_ = 0;
  K_TIME previous_{};
  KClock vtClock_;
  KClock updateClock_;
  KClock arrivalClock_;
  int64_t lastArrival_ = INT64_MIN;
  KTimeCorrector corrector_;
  int64_t audioSamples_ = 0;
  int64_t videoFrames_ = 0;
  int64_t previousHardware_ = INT64_MIN;
  std::deque<std::pair<K_TIME, int64_t>> recent_;
  K_AV_PROPS format_{};
  int64_t frequency_ = 0;
  CAutoCritSec lock_;
  CAutoObj<KToneDetector> tone_;
  KAverageCalc toneWindow_{64};
  int silence_ = 1;
  KAverageCalc delayWindow_{64};
  KAverageCalc samplesWindow_{64};
  bool timecodeDescribed_ = false;
};
