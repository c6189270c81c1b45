// The streams' time line as the composer's own IKFile shows it: the seek
// (every stream flushed, then sought to the position, a looping stream to
// the position within its play duration), the position and duration, and
// the streams' common rate.
#include <cmath>

#include <runtime/valuetext.h>

#include "kcomposer.h"

namespace {

// The inner object's "loop" as a boolean; false without an inner object.
bool ItemLoops(CCoKItem* item) {
  CComPtr<IUnknown> inner;
  inner.Attach(item ? item->ItemInnerGet() : nullptr);
  CComQIPtr<IKProps> props(inner);
  CComBSTR loop;
  return props && SUCCEEDED(props->PropsGet(CComBSTR(u"loop"), &loop)) && BoolTextParse(loop);
}

// Where a stream goes for a seek to `position` (seconds): a looping stream
// to the position within its play duration (100 ns, the position rounded
// half away from zero), any other to the position less its start on the
// composer's time line (`offset`, seconds).
double StreamSeekTarget(double position, double offset, bool loops, int64_t playDuration) {
  if (loops && playDuration != 0) return static_cast<double>(std::llround(position * 1e7) % playDuration) / 1e7;
  return position - offset;
}

}  // namespace

HRESULT CCoKComposer::StreamsSeek(double position, double preroll) {
  m_streamPosition.store(position * 1e7, std::memory_order_release);
  // With "sync_seek" the whole seek holds the add lock: it does not
  // interleave with streams being added or with the mixer's start and stop.
  const bool sync = XMLParse::NodeAttributeBoolGet(PropsNodeGet().Get(), u"sync_seek", false);
  CritSecGuard add(sync ? &m_streams.AddLock().Section() : nullptr);
  const std::vector<composer::StreamEntry> entries = m_streams.Snapshot();
  for (const composer::StreamEntry& e : entries)
    if (CComPtr<composer::KComposerStream> record = composer::MixStreamGet(e.item, true)) record->StreamClose(true);
  for (const composer::StreamEntry& e : entries) {
    double offset = 0;
    e.item->ItemPosGet(&offset, nullptr);
    e.item->FilePosSet(
        StreamSeekTarget(position, offset, ItemLoops(e.item), e.item->PlayTimeQueryNow()),
        preroll);
  }
  return S_OK;
}

HRESULT CCoKComposer::ComposerPositionGet(double* position, double* duration) {
  if (position) *position = m_streamPosition.load(std::memory_order_acquire) / 1e7;
  const std::vector<composer::StreamEntry> entries = m_streams.Snapshot();
  if (entries.empty()) {
    if (duration) *duration = 3600;
    return S_FALSE;
  }
  int64_t longest = 0;
  for (const composer::StreamEntry& e : entries) longest = std::max(longest, e.item->PlayTimeQueryNow());
  if (duration) *duration = static_cast<double>(longest) / 1e7;
  return S_OK;
}

HRESULT CCoKComposer::StreamsRateGet(double* rate) {
  if (!rate) return E_POINTER;
  double common = 0;  // the last rate that was not 0
  for (const composer::StreamEntry& e : m_streams.Snapshot()) {
    double r = 0;
    if (FAILED(e.item->FileRateGet(&r))) continue;
    if (common != 0 && r != common) {
      *rate = 1;
      return static_cast<HRESULT>(0x00040237L);  // the streams' rates differ
    }
    if (r != 0) common = r;
  }
  *rate = common;
  return S_OK;
}

HRESULT CCoKComposer::StreamsRateSet(double rate) {
  for (const composer::StreamEntry& e : m_streams.Snapshot()) e.item->FileRateSet(rate);
  return S_OK;
}
