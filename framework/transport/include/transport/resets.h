// Small records of the media objects and the resets that return them to
// their start state: a format announcement, the active converter's run
// record, a locked frame queue and the rate converter's item queue.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include <atlbase.h>
#include <oleauto.h>
#include <typelib/types.h>

// An object with the video format it announced and two texts.
struct FormatInfo {
  CComPtr<IUnknown> object;
  K_VID_PROPS format{};
  BSTR texts[2] = {nullptr, nullptr};
  FormatInfo() = default;
  ~FormatInfo();
  FormatInfo(const FormatInfo&) = delete;
  FormatInfo& operator=(const FormatInfo&) = delete;
};
// The format zeroed, both texts freed, the object released.
void FormatInfoClear(FormatInfo* info);

// The active converter's run record.
struct ConverterRunState {
  int64_t counters[3] = {0, 0, 0};
  K_VID_PROPS formats[3]{};
  K_ANC_DATA ancillary{};
  int32_t flag = 0;
  int64_t lastTime = INT64_MIN;
  BSTR name = nullptr;
  CComPtr<IUnknown> references[3];
  ConverterRunState() = default;
  ~ConverterRunState();
  ConverterRunState(const ConverterRunState&) = delete;
  ConverterRunState& operator=(const ConverterRunState&) = delete;
};
// Counters, formats, ancillary block and flag 0; last time unset; the name
// freed; the three references released.
void ConverterRunStateReset(ConverterRunState* state);

// Frames under a lock.
struct LockedFrameQueue {
  std::mutex lock;
  std::deque<CComPtr<IUnknown>> frames;
};
// Under the queue's lock the queue is emptied (its frames released).
void LockedQueueClear(LockedFrameQueue* queue);

// An item of the rate converter's item queue: the buffer it owns.
struct ConverterItem {
  BYTE* buffer = nullptr;  // from CoTaskMemAlloc
  int64_t bytes = 0;
};
// Every queued item's buffer freed, then the queue emptied.
void ConverterQueueFree(std::deque<ConverterItem>* queue);
