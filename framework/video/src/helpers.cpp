// Small helpers.
#include "video/helpers.h"

#include "runtime/frameaccess.h"
#include "runtime/mediahelpers.h"
#include "typelib/frames.h"

#include <cstring>

namespace video {

bool VideoFormatIsDefined(INT32 format) {
  if (format >= 0 && format <= 93) return true;
  const INT32 f = VideoFormat3DFlags(format);
  if (f == 0) return false;
  const INT32 b = format & 0xFF;
  if (b >= 6 && b <= 13) return true;
  if (b >= 14 && b <= 16) return f != 0x400;
  if (b >= 17 && b <= 19) return (f & 0x1000) == 0;
  return false;
}

int32_t AudioBytesUnpadded(int32_t bitsPerSample, int32_t bytes) {
  const int32_t padded = AudioBytesPerSample(bitsPerSample, true);
  if (padded == 0) return bytes;
  return bytes / padded * AudioBytesPerSample(bitsPerSample, false);
}

namespace {
constexpr DWORD kImageTag = 0x54474D49;  // "IMGT"
void EntryRelease(ImageTagEntry& e) {
  if (IUnknown* item = static_cast<IUnknown*>(InterlockedExchangePointer(reinterpret_cast<void**>(&e.item), nullptr)))
    item->Release();
}
}  // namespace

int64_t FrameImageTagGet(IKFrame* frame) {
  if (!frame) return 0;
  LONGLONG address = 0;
  frame->FrameDataGet(kImageTag, nullptr, &address);
  return address;
}

ImageTagList::ImageTagList() { InitializeCriticalSection(&lock_); }

ImageTagList::~ImageTagList() {
  Release(-1, nullptr);
  DeleteCriticalSection(&lock_);
}

void ImageTagList::Add(IUnknown* item, int64_t value) {
  if (item) item->AddRef();
  CritSecGuard guard(lock_);
  entries_.push_back(ImageTagEntry{item, value});
}

int ImageTagList::Count() const {
  CritSecGuard guard(lock_);
  return static_cast<int>(entries_.size());
}

bool ImageTagList::Release(int index, IKFrame* frame) {
  const int64_t tag = FrameImageTagGet(frame);
  CritSecGuard guard(lock_);
  StoreValueSet(frame, u"IMGT", 0, -1);
  if (index < 0) {
    const bool any = !entries_.empty();
    for (ImageTagEntry& e : entries_) EntryRelease(e);
    std::vector<ImageTagEntry>().swap(entries_);
    return any;
  }
  if ((frame && tag != 0) || static_cast<size_t>(index) >= entries_.size()) return false;
  EntryRelease(entries_[static_cast<size_t>(index)]);
  entries_.erase(entries_.begin() + index);
  return true;
}

}  // namespace video
