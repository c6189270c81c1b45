// Small records of the media objects and their resets.
#include "transport/resets.h"

#include <cstring>

#include <objbase.h>

FormatInfo::~FormatInfo() { FormatInfoClear(this); }

void FormatInfoClear(FormatInfo* info) {
  if (!info) return;
  std::memset(&info->format, 0, sizeof(info->format));
  for (BSTR& t : info->texts) {
    SysFreeString(t);
    t = nullptr;
  }
  info->object.Release();
}

ConverterRunState::~ConverterRunState() { ConverterRunStateReset(this); }

void ConverterRunStateReset(ConverterRunState* state) {
  if (!state) return;
  for (int64_t& c : state->counters) c = 0;
  for (K_VID_PROPS& f : state->formats) std::memset(&f, 0, sizeof(f));
  std::memset(&state->ancillary, 0, sizeof(state->ancillary));
  state->flag = 0;
  state->lastTime = INT64_MIN;
  SysFreeString(state->name);
  state->name = nullptr;
  for (CComPtr<IUnknown>& r : state->references) r.Release();
}

void LockedQueueClear(LockedFrameQueue* queue) {
  if (!queue) return;
  std::deque<CComPtr<IUnknown>> gone;
  {
    std::lock_guard<std::mutex> lock(queue->lock);
    gone.swap(queue->frames);
  }
  // The frames' last releases run outside the lock.
}

void ConverterQueueFree(std::deque<ConverterItem>* queue) {
  if (!queue) return;
  for (ConverterItem& item : *queue) {
    CoTaskMemFree(item.buffer);
    item.buffer = nullptr;
  }
  queue->clear();
}
