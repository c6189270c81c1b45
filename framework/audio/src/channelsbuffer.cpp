// The planar channel buffer.
#include "audio/channelsbuffer.h"

#include <algorithm>
#include <cstring>

#include <ipp/signal.h>

#include "proptree/valueparse.h"

namespace {

bool SizeOk(int64_t bytes) { return bytes >= 0 && bytes <= KChannelsBuffer::kMaxChannelBytes; }

}  // namespace

KChannelsBuffer::KChannelsBuffer() { channels_.reserve(kMaxChannels); }

KChannelsBuffer::~KChannelsBuffer() { ChannelsBufferFree(this); }

HRESULT KChannelsBuffer::SetChannelsCount_I(int channels, bool allocate) {
  channels = std::clamp(channels, 0, kMaxChannels);
  const int before = static_cast<int>(channels_.size());
  const uint32_t capacity = before ? channels_[0]->CapacityGet() : 0;
  const uint32_t used = before ? channels_[0]->SizeGet() : 0;
  for (int i = before; i < channels; ++i) {
    CAutoObj<Block> block(new Block);
    if (allocate && capacity) {
      if (FAILED(block->Alloc(capacity))) {
        ChannelsBufferFree(this);
        return E_OUTOFMEMORY;
      }
      block->BlobSizeSet(used);
      block->FillRange(0, static_cast<uint32_t>(readOffset_));
    }
    channels_.push_back(block);
  }
  while (static_cast<int>(channels_.size()) > channels) channels_.pop_back();
  return before >= channels ? 1 : 0;
}

int KChannelsBuffer::GetChannelsCount() {
  CritSecGuard guard(lock_.Section());
  return static_cast<int>(channels_.size());
}

uint32_t KChannelsBuffer::ChannelBytes(uint32_t* freeCapacity) {
  CritSecGuard guard(lock_.Section());
  if (channels_.empty()) {
    if (freeCapacity) *freeCapacity = 0;
    return 0;
  }
  const Block* b = channels_[0].AutoObjPtr();
  if (freeCapacity) *freeCapacity = b->CapacityGet() - static_cast<uint32_t>(readOffset_);
  return b->SizeGet() - static_cast<uint32_t>(readOffset_);
}

HRESULT KChannelsBuffer::Alloc(int64_t bytes, int channels, bool zero) {
  if (!SizeOk(bytes)) return E_INVALIDARG;
  CritSecGuard guard(lock_.Section());
  if (channels >= 0) SetChannelsCount_I(channels, false);
  readOffset_ = 0;
  if (channels_.empty()) return S_OK;
  const uint64_t target =
      std::max<uint64_t>(static_cast<uint64_t>(ChannelsBufferGrowth(bytes)), channels_[0]->CapacityGet());
  for (auto& holder : channels_) {
    Block* b = holder.AutoObjPtr();
    if (b->CapacityGet() != target) b->Free();
    if (FAILED(b->Alloc(target))) {
      ChannelsBufferFree(this);
      return E_OUTOFMEMORY;
    }
    b->BlobSizeSet(static_cast<uint64_t>(bytes));
    if (zero) b->FillRange(0, 0);
  }
  return S_OK;
}

HRESULT KChannelsBuffer::Realloc(int64_t bytes, int channels, bool zero) {
  if (!SizeOk(bytes)) return E_INVALIDARG;
  CritSecGuard guard(lock_.Section());
  if (channels >= 0 && channels < static_cast<int>(channels_.size())) SetChannelsCount_I(channels, false);
  if (!channels_.empty()) {
    const bool grow = channels_[0]->CapacityGet() < static_cast<uint64_t>(bytes);
    const int64_t size = grow ? ChannelsBufferGrowth(bytes) : bytes;
    uint32_t consumed = static_cast<uint32_t>(readOffset_);
    for (auto& holder : channels_) {
      Block* b = holder.AutoObjPtr();
      consumed = static_cast<uint32_t>(readOffset_);
      if (FAILED(b->CompactFill(static_cast<uint64_t>(size), zero, 0, &consumed))) {
        ChannelsBufferFree(this);
        return E_OUTOFMEMORY;
      }
      if (size > bytes) b->BlobSizeSet(static_cast<uint64_t>(bytes) + consumed);
    }
    readOffset_ = static_cast<int32_t>(consumed);
  }
  if (channels > static_cast<int>(channels_.size())) {
    const HRESULT hr = SetChannelsCount_I(channels, true);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT KChannelsBuffer::AppendAudio(int count, const void* const* sources, int64_t bytes, bool anyCount) {
  if (bytes < 0) return E_INVALIDARG;
  CritSecGuard guard(lock_.Section());
  if (!anyCount && count != static_cast<int>(channels_.size())) return E_INVALIDARG;
  if (bytes == 0 || channels_.empty()) return S_OK;
  const int64_t unread = ChannelBytes();
  if (!SizeOk(unread + bytes)) return E_INVALIDARG;
  // Growth by the rule, not block by block.
  const uint64_t minGrow = static_cast<uint64_t>(ChannelsBufferGrowth(unread + bytes) - unread);
  uint32_t consumed = static_cast<uint32_t>(readOffset_);
  for (size_t i = 0; i < channels_.size(); ++i) {
    Block* b = channels_[i].AutoObjPtr();
    consumed = static_cast<uint32_t>(readOffset_);
    const void* source = static_cast<int>(i) < count && sources ? sources[i] : nullptr;
    b->Append(source, static_cast<uint64_t>(bytes), &consumed, minGrow);
    if (b->SizeGet() != consumed + static_cast<uint64_t>(unread + bytes)) {
      ChannelsBufferFree(this);
      return E_OUTOFMEMORY;
    }
  }
  readOffset_ = static_cast<int32_t>(consumed);
  return S_OK;
}

int64_t KChannelsBuffer::Move(int64_t bytes) {
  CritSecGuard guard(lock_.Section());
  const int64_t unread = ChannelBytes();
  if (unread == 0) {
    readOffset_ = 0;
    return 0;
  }
  if (bytes >= 0) {
    if (bytes < unread) readOffset_ += static_cast<int32_t>(bytes);
    else ChannelsBufferReset(this);
    return bytes;
  }
  // Backward: the bytes moved over read as silence.
  const int64_t back = -bytes;
  if (!SizeOk(unread + back)) {
    readOffset_ = 0;
    return 0;
  }
  if (back <= readOffset_) {
    readOffset_ -= static_cast<int32_t>(back);
    for (auto& holder : channels_) std::memset(holder->Data() + readOffset_, 0, static_cast<size_t>(back));
    return bytes;
  }
  // The read offset does not reach: every channel grows at the front.
  const int64_t total = unread + back;
  const uint64_t capacity = std::max<uint64_t>(channels_[0]->CapacityGet(), static_cast<uint64_t>(total));
  for (auto& holder : channels_) {
    Block* b = holder.AutoObjPtr();
    if (b->CapacityGet() >= static_cast<uint64_t>(total)) {
      std::memmove(b->Data() + back, b->Data() + readOffset_, static_cast<size_t>(unread));
      b->BlobSizeSet(static_cast<uint64_t>(total));
    } else {
      CAutoObj<Block> fresh(new Block);
      if (FAILED(fresh->Alloc(static_cast<uint64_t>(ChannelsBufferGrowth(static_cast<int64_t>(capacity)))))) {
        ChannelsBufferFree(this);
        return 0;
      }
      std::memcpy(fresh->Data() + back, b->Data() + readOffset_, static_cast<size_t>(unread));
      fresh->BlobSizeSet(static_cast<uint64_t>(total));
      holder = fresh;
    }
    std::memset(holder->Data(), 0, static_cast<size_t>(back));
  }
  readOffset_ = 0;
  return bytes;
}

BYTE* ChannelsBufferDataPtr(KChannelsBuffer* buffer, int index, int64_t byteOffset) {
  if (!buffer) return nullptr;
  CritSecGuard guard(buffer->lock_.Section());
  if (index >= 0 && index < static_cast<int>(buffer->channels_.size())) {
    const int64_t at = int64_t{buffer->readOffset_} + byteOffset;
    return at < 0 ? nullptr : buffer->channels_[index]->DataAt(static_cast<uint64_t>(at));
  }
  const uint32_t bytes = buffer->ChannelBytes();
  if (FAILED(buffer->scratch_.Alloc(bytes, true, 0))) return nullptr;
  return buffer->scratch_.Data();
}

void ChannelsBufferFree(KChannelsBuffer* buffer) {
  if (!buffer) return;
  CritSecGuard guard(buffer->lock_.Section());
  std::fill(std::begin(buffer->ptrTable_), std::end(buffer->ptrTable_), nullptr);
  buffer->SetChannelsCount_I(0, false);
  buffer->scratch_.Free();
  buffer->readOffset_ = 0;
}

void ChannelsBufferReset(KChannelsBuffer* buffer) {
  if (!buffer) return;
  CritSecGuard guard(buffer->lock_.Section());
  for (auto& holder : buffer->channels_) holder->BlobSizeSet(0);
  buffer->readOffset_ = 0;
}

HRESULT SetChannelsCount(KChannelsBuffer* buffer, int channels) {
  if (!buffer) return E_POINTER;
  CritSecGuard guard(buffer->Section());
  return buffer->SetChannelsCount_I(channels, true);
}

void ChannelsBufferSwap(KChannelsBuffer* a, KChannelsBuffer* b) {
  if (!a || !b || a == b) return;
  KChannelsBuffer* first = a < b ? a : b;
  KChannelsBuffer* second = a < b ? b : a;
  CritSecGuard g1(first->lock_.Section());
  CritSecGuard g2(second->lock_.Section());
  std::swap(a->channels_, b->channels_);
  std::swap(a->readOffset_, b->readOffset_);
}

BYTE** ChannelsBufferPtrTable(KChannelsBuffer* buffer, int64_t byteOffset, int first, int count) {
  if (!buffer) return nullptr;
  CritSecGuard guard(buffer->Section());
  BYTE** table = buffer->PtrTable();
  const int64_t held = static_cast<int64_t>(buffer->channels_.size());
  if (count < 0) count = static_cast<int>(std::max<int64_t>(0, held - std::max(first, 0)));
  count = std::min(count, KChannelsBuffer::kMaxChannels);
  std::fill(table + std::max(count, 0), table + KChannelsBuffer::kMaxChannels, nullptr);
  const int64_t at = int64_t{buffer->readOffset_} + byteOffset;
  for (int i = 0; i < count; ++i) {
    // Held channels directly; indices past the int range and other missing
    // channels resolve to the scratch block.
    const int64_t index = int64_t{first} + i;
    table[i] = index >= 0 && index < held && at >= 0
                   ? buffer->channels_[static_cast<size_t>(index)]->DataAt(static_cast<uint64_t>(at))
                   : ChannelsBufferDataPtr(buffer, index > INT32_MAX ? -1 : static_cast<int>(index), byteOffset);
  }
  return table;
}

BYTE** ChannelsBufferPtrsFromList(KChannelsBuffer* buffer, const std::vector<int>& list, int64_t byteOffset) {
  if (!buffer) return nullptr;
  CritSecGuard guard(buffer->Section());
  if (list.empty()) return ChannelsBufferPtrTable(buffer, byteOffset, 0, -1);
  BYTE** table = buffer->PtrTable();
  std::fill(table, table + KChannelsBuffer::kMaxChannels, nullptr);
  const size_t n = std::min<size_t>(list.size(), KChannelsBuffer::kMaxChannels);
  for (size_t i = 0; i < n; ++i) table[i] = ChannelsBufferDataPtr(buffer, list[i], byteOffset);
  return table;
}

BYTE** ChannelsBufferPtrsByList(KChannelsBuffer* buffer, const OLECHAR* text, int* count, int64_t byteOffset) {
  if (!buffer) return nullptr;
  CritSecGuard guard(buffer->Section());
  std::vector<int> list;
  const int n = ChannelListParse(buffer->GetChannelsCount(), text, list);
  if (n <= 0) return nullptr;
  if (count) *count = std::min(n, KChannelsBuffer::kMaxChannels);
  return ChannelsBufferPtrsFromList(buffer, list, byteOffset);
}

int ChannelListParse(int count, const OLECHAR* text, std::vector<int>& list, int* highest) {
  list.clear();
  if (count <= 0) return -1;
  if (text && *text) IntListParse(text, list, nullptr, false);
  if (list.empty()) {
    for (int i = 0; i < count; ++i) list.push_back(i);
    if (highest) *highest = count - 1;
  } else if (highest) {
    *highest = std::max(0, *std::max_element(list.begin(), list.end()));
  }
  return static_cast<int>(list.size());
}

namespace {

// Sizes the destination for a copy from the source and runs `copy` for every
// channel pair; the source is locked throughout.
template <class Copy>
void CopyChannels(KChannelsBuffer* src, KChannelsBuffer* dst, int count, int firstSrc, int firstDst, int64_t bytes,
                  int64_t dstBytes, Copy copy) {
  if (count <= 0) count = src->GetChannelsCount();
  const int channels = std::max(0, std::min(firstDst + count, KChannelsBuffer::kMaxChannels));
  if (FAILED(dst->Alloc(dstBytes, channels, firstDst > 0))) return;
  for (int i = 0; i < count; ++i) {
    if (firstDst + i < 0) continue;
    BYTE* s = ChannelsBufferDataPtr(src, firstSrc + i, 0);
    BYTE* d = ChannelsBufferDataPtr(dst, firstDst + i, 0);
    if (s && d) copy(s, d, bytes);
  }
}

}  // namespace

void ChannelsBuffer16To32f(KChannelsBuffer* src, KChannelsBuffer* dst, int count, int firstSrc, int firstDst) {
  if (!src || !dst || src == dst) return;
  CritSecGuard guard(src->Section());
  const int64_t bytes = src->ChannelBytes() / 2 * 2;
  CopyChannels(src, dst, count, firstSrc, firstDst, bytes, bytes * 2, [](BYTE* s, BYTE* d, int64_t n) {
    ipps::Convert16sTo32f(reinterpret_cast<const int16_t*>(s), reinterpret_cast<float*>(d), static_cast<size_t>(n / 2));
  });
}

void ChannelsBuffer32fTo16(KChannelsBuffer* src, KChannelsBuffer* dst, int count, int firstSrc, int firstDst) {
  if (!src || !dst || src == dst) return;
  CritSecGuard guard(src->Section());
  const int64_t bytes = src->ChannelBytes() / 4 * 4;
  CopyChannels(src, dst, count, firstSrc, firstDst, bytes, bytes / 2, [](BYTE* s, BYTE* d, int64_t n) {
    ipps::Convert32fTo16s(reinterpret_cast<const float*>(s), reinterpret_cast<int16_t*>(d), static_cast<size_t>(n / 4));
  });
}

void ChannelsBufferCopyRange(KChannelsBuffer* src, KChannelsBuffer* dst, int count, int firstSrc, int firstDst,
                             int64_t byteLimit) {
  if (!src || !dst || src == dst) return;
  CritSecGuard guard(src->Section());
  int64_t bytes = src->ChannelBytes();
  if (byteLimit > 0 && byteLimit < bytes) bytes = byteLimit;
  CopyChannels(src, dst, count, firstSrc, firstDst, bytes, bytes,
               [](BYTE* s, BYTE* d, int64_t n) { std::memcpy(d, s, static_cast<size_t>(n)); });
}

bool ChannelsBufferMixDown(KChannelsBuffer* buffer, int target, bool isFloat, bool cut) {
  if (!buffer || target <= 0) return false;
  CritSecGuard guard(buffer->Section());
  const int count = buffer->GetChannelsCount();
  const uint32_t bytes = buffer->ChannelBytes();
  if (target >= count || bytes == 0) {
    if (cut) SetChannelsCount(buffer, target);
    return true;
  }
  const size_t n = isFloat ? bytes / 4 : bytes / 2;
  auto add = [&](int from, int to) {
    BYTE* s = ChannelsBufferDataPtr(buffer, from, 0);
    BYTE* d = ChannelsBufferDataPtr(buffer, to, 0);
    if (isFloat) ipps::Add32f_I(reinterpret_cast<const float*>(s), reinterpret_cast<float*>(d), n);
    else ipps::AddSat16s_I(reinterpret_cast<const int16_t*>(s), reinterpret_cast<int16_t*>(d), n);
  };
  if (target == 1) {
    for (int i = 1; i < count; ++i) add(i, 0);
  } else if (count == 3) {
    add(2, 0);
    add(2, 1);
  } else if (count == 6 && target == 3) {
    add(3, 2);
  } else if (count == 6) {
    add(2, 0);
    add(2, 1);
    add(3, 0);
    add(3, 1);
    for (int i = target == 5 ? 5 : 4; i < count; ++i) add(i, i % 2);
  } else {
    for (int i = target; i < count; ++i) add(i, i % 2);
  }
  if (cut) buffer->SetChannelsCount_I(target, false);
  return true;
}

HRESULT ChannelsBufferDiscard(KChannelsBuffer* buffer, int64_t byteOffset, int64_t byteCount, BYTE fill) {
  if (!buffer) return E_POINTER;
  CritSecGuard guard(buffer->lock_.Section());
  const int64_t unread = buffer->ChannelBytes();
  if (byteOffset < 0 || byteOffset > unread) return E_INVALIDARG;
  if (byteCount == 0 || buffer->channels_.empty()) return S_OK;
  if (byteCount > 0) {
    const int64_t cut = std::min(byteCount, unread - byteOffset);
    for (auto& holder : buffer->channels_) {
      BYTE* at = holder->Data() + buffer->readOffset_ + byteOffset;
      std::memmove(at, at + cut, static_cast<size_t>(unread - byteOffset - cut));
      holder->BlobSizeSet(holder->SizeGet() - static_cast<uint64_t>(cut));
    }
    return S_OK;
  }
  const int64_t add = -byteCount;
  if (!SizeOk(unread + add)) return E_INVALIDARG;
  const HRESULT hr = buffer->Realloc(unread + add, -1, false);
  if (FAILED(hr)) return hr;
  for (auto& holder : buffer->channels_) {
    BYTE* at = holder->Data() + buffer->readOffset_ + byteOffset;
    std::memmove(at + add, at, static_cast<size_t>(unread - byteOffset));
    std::memset(at, fill, static_cast<size_t>(add));
  }
  return S_OK;
}
