// Sample-properties records from an upstream filter: the bytes are an
// AM_SAMPLE2_PROPERTIES record (its pointers replaced: the media type by one
// made from the tail, the buffer by the sample's own or a stranger's) set on
// a sample of the platform's allocator, then read back as the sink input
// reads a sample; every byte the read claims is touched, so a length beyond
// the buffer is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <dshow.h>
#include <dshow/allocator.h>
#include <dshow/mediatype.h>
#include <transport/sinkin.h>

namespace {

typedef CMemoryAllocatorT<CBufferOnVirtualAlloc> Allocator;

IMemAllocator* SharedAllocator() {
  static IMemAllocator* allocator = [] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IMemAllocator* a = nullptr;
    Allocator::Create(&a);
    ALLOCATOR_PROPERTIES want{1, 100, 1, 0}, got{};
    a->SetProperties(&want, &got);
    a->Commit();
    return a;
  }();
  return allocator;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  IMemAllocator* allocator = SharedAllocator();
  IMediaSample* sample = nullptr;
  if (!allocator || allocator->GetBuffer(&sample, nullptr, nullptr, 0) != S_OK || !sample) return 0;
  IMediaSample2* two = nullptr;
  sample->QueryInterface(__uuidof(IMediaSample2), reinterpret_cast<void**>(&two));
  const uint8_t choice = data[0];
  const DWORD given = data[1];  // the size argument, independent of the record's own cbData
  data += 2, size -= 2;
  AM_SAMPLE2_PROPERTIES record{};
  const size_t head = size < sizeof record ? size : sizeof record;
  std::memcpy(&record, data, head);
  // A media type from what follows the record.
  CMediaType type;
  MediaTypeInit(&type, (choice & 1) ? MEDIATYPE_Video : MEDIATYPE_Audio,
                (choice & 1) ? MEDIASUBTYPE_UYVY : MEDIASUBTYPE_PCM);
  type.formattype = (choice & 1) ? FORMAT_VideoInfo : FORMAT_WaveFormatEx;
  if (size > head) type.FormatSet(data + head, static_cast<ULONG>(size - head));
  record.pMediaType = (choice & 2) ? &type : nullptr;
  BYTE* own = nullptr;
  sample->GetPointer(&own);
  static BYTE stranger[8];
  record.pbBuffer = (choice & 4) ? ((choice & 8) ? stranger : own) : nullptr;
  if (two) two->SetProperties(given, reinterpret_cast<const BYTE*>(&record));
  if (choice & 16) sample->SetActualDataLength(static_cast<LONG>(record.lActual));

  SampleInfo info;
  if (SUCCEEDED(SampleInfoRead(&info, sample, kSampleAll)) && (info.valid & kSampleBuffer) && info.buffer) {
    volatile BYTE sum = 0;
    for (LONG i = 0; i < info.actual; ++i) sum = static_cast<BYTE>(sum + info.buffer[i]);
    if (info.actual < 0 || info.actual > info.size) __builtin_trap();
  }
  if (two) two->Release();
  sample->Release();
  return 0;
}
