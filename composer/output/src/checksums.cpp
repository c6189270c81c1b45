// Frame checksums of the output stage (checksums.h).
#include "output/checksums.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

#include <proptree/nodepath.h>
#include <proptree/safefile.h>
#include <runtime/frameaccess.h>
#include <runtime/paths.h>
#include <runtime/valuetext.h>
#include <transport/format.h>
#include <win32/text.h>

namespace {

void Trace(const OLECHAR* text) { OutputDebugStringW(text); }

void TraceResult(const OLECHAR* what, HRESULT hr) {
  OLECHAR text[160];
  ::swprintf(text, 160, u"%ls (0x%08X)\n", what, static_cast<unsigned>(hr));
  Trace(text);
}

// A record is the K_TIME as the type library lays it out (48 bytes, the
// padding written as 0), the checksums and the value: on this little-endian
// machine the memory form is the file form.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
static_assert(sizeof(K_TIME) == 48 && offsetof(K_TIME, tcFrame) == 16 && offsetof(K_TIME, eFFlags) == 40);

void RecordWrite(uint8_t* at, const K_TIME& t, uint64_t checksum, int64_t extra) {
  std::memcpy(at, &t, 44);
  std::memset(at + 44, 0, 4);
  std::memcpy(at + 48, &checksum, 8);
  std::memcpy(at + 56, &extra, 8);
}

void RecordRead(const uint8_t* at, K_TIME& t, uint64_t& checksum, int64_t& extra) {
  std::memcpy(&t, at, 44);
  std::memcpy(&checksum, at + 48, 8);
  std::memcpy(&extra, at + 56, 8);
}

void CounterAdd(XMLParse::CoXMLNode* node, const OLECHAR* name) {
  XMLParse::NodeAttributeIntSet(node, name, XMLParse::NodeAttributeIntGet(node, name, 0) + 1);
}

bool PathText(const OLECHAR* path, std::string& local) {
  return path && caldre::Utf16ToUtf8Strict(std::u16string_view(path), local) && local.find('\0') == std::string::npos;
}

}  // namespace

// --- FrameCS ------------------------------------------------------------------

HRESULT FrameCSCreate(const K_TIME* time, uint64_t checksum, int64_t extra, FrameCS** out) {
  if (!out) return E_POINTER;
  auto* record = new (std::nothrow) FrameCS();
  if (!record) return E_OUTOFMEMORY;
  if (time) record->time = *time;
  record->checksum = checksum;
  record->extra = extra;
  record->AddRef();
  *out = record;
  return S_OK;
}

uint32_t* FrameCSVideoFieldGet(FrameCS* record) {
  // The low half of the 64-bit value: its first four bytes on this
  // little-endian machine.
  return record ? reinterpret_cast<uint32_t*>(&record->checksum) : nullptr;
}

// --- KCSDeque -------------------------------------------------------------------

namespace {

// Blocks of at least 512 KiB as whole 2 MiB-aligned mappings advised for
// transparent huge pages (a first touch then costs one fault per 2 MiB, not
// one per 4 KiB page); smaller ones from the heap.
class LargeBlockResource final : public std::pmr::memory_resource {
 public:
  static constexpr size_t kLarge = size_t{512} << 10;
  static constexpr size_t kHuge = size_t{2} << 20;

 private:
  static size_t Length(size_t bytes) { return (bytes + kHuge - 1) & ~(kHuge - 1); }
  void* do_allocate(size_t bytes, size_t alignment) override {
    if (bytes < kLarge) return std::pmr::new_delete_resource()->allocate(bytes, alignment);
    const size_t length = Length(bytes);
    if (length < bytes) throw std::bad_alloc();
    void* raw = ::mmap(nullptr, length + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t base = (start + kHuge - 1) & ~(kHuge - 1);
    if (base > start) ::munmap(raw, base - start);
    if (const size_t tail = start + length + kHuge - (base + length)) ::munmap(reinterpret_cast<void*>(base + length), tail);
    ::madvise(reinterpret_cast<void*>(base), length, MADV_HUGEPAGE);  // a hint: refused, the pages stay small
    return reinterpret_cast<void*>(base);
  }
  void do_deallocate(void* block, size_t bytes, size_t alignment) override {
    if (bytes < kLarge) return std::pmr::new_delete_resource()->deallocate(block, bytes, alignment);
    ::munmap(block, Length(bytes));
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

std::pmr::memory_resource* KCSDeque::LargeBlocks() {
  static LargeBlockResource* const resource = new LargeBlockResource();  // lives as long as the process
  return resource;
}

KCSDeque::KCSDeque() { InitializeSRWLock(&lock_); }

KCSDeque::~KCSDeque() { Clear(); }

int KCSDeque::AddLocked(const Entry& entry, const Entry** stored, std::pmr::vector<uint64_t>* later) {
  const LONGLONG start = entry.time.rtStartTime;
  const Entry* held = nullptr;  // the record of that start time held before
  if (inOrder_.empty() || inOrder_.back().time.rtStartTime < start) {
    inOrder_.push_back(entry);
    if (stored) *stored = &inOrder_.back();
  } else {
    auto in = std::lower_bound(inOrder_.begin(), inOrder_.end(), start,
                               [](const Entry& e, LONGLONG t) { return e.time.rtStartTime < t; });
    if (in != inOrder_.end() && in->time.rtStartTime == start) {
      held = &*in;
    } else {
      auto [late, added] = late_.try_emplace(start, entry);
      if (!added) held = &late->second;
      else if (stored) *stored = &late->second;
    }
  }
  if (held) {
    if (held->checksum == entry.checksum) return 0;
    if (stored) *stored = held;
    return -1;
  }
  int result = 1 | 2;  // a new start time is always new under its checksums
  if (later) later->push_back(entry.checksum);
  else if (ChecksumEnter(entry.checksum)) result |= 4;
  return result;
}

namespace {
size_t ChecksumSlot(uint64_t checksum, size_t mask) {
  return static_cast<size_t>((checksum * 0x9E3779B97F4A7C15ull) >> 29) & mask;
}
}  // namespace

void KCSDeque::ChecksumTableSize(size_t pairs) {
  size_t size = 64;
  while (size * 3 < pairs * 4) size *= 2;  // at most three quarters full
  if (size <= checksums_.size()) return;
  std::pmr::vector<uint64_t> old(size, 0, checksums_.get_allocator());
  old.swap(checksums_);
  const size_t mask = checksums_.size() - 1;
  for (const uint64_t c : old) {
    if (!c) continue;
    size_t at = ChecksumSlot(c, mask);
    while (checksums_[at]) at = (at + 1) & mask;
    checksums_[at] = c;
  }
}

bool KCSDeque::ChecksumEnter(uint64_t checksum) {
  if (checksum == 0) {
    const bool fresh = !zeroHeld_;
    zeroHeld_ = true;
    return fresh;
  }
  ChecksumTableSize(checksumsHeld_ + 1);
  const size_t mask = checksums_.size() - 1;
  size_t at = ChecksumSlot(checksum, mask);
  while (checksums_[at]) {
    if (checksums_[at] == checksum) return false;
    at = (at + 1) & mask;
  }
  checksums_[at] = checksum;
  ++checksumsHeld_;
  return true;
}

int KCSDeque::CS_Add(FrameCS* record, int limit, FrameCS** existing) {
  (void)limit;
  if (existing) *existing = nullptr;
  if (!record) return -1;
  Entry copy{};
  int result;
  {
    SRWGuard g(&lock_, true);
    const Entry* stored = nullptr;
    result = AddLocked(Entry{record->time, record->checksum, record->extra}, existing ? &stored : nullptr);
    if (result < 0 && stored) copy = *stored;
  }
  if (!existing || result == 0) return result;
  if (result > 0) {
    record->AddRef();
    *existing = record;
  } else if (FAILED(FrameCSCreate(&copy.time, copy.checksum, copy.extra, existing))) {
    *existing = nullptr;
  }
  return result;
}

void KCSDeque::RecordsAddLocked(const uint8_t* records, size_t count, std::pmr::vector<uint64_t>& later) {
  for (size_t i = 0; i < count; ++i) {
    Entry e{};
    RecordRead(records + i * kCSRecordSize, e.time, e.checksum, e.extra);
    AddLocked(e, nullptr, &later);
  }
}

void KCSDeque::ChecksumsEnterAll(const std::pmr::vector<uint64_t>& checksums) {
  ChecksumTableSize(checksumsHeld_ + checksums.size() + 1);
  const size_t mask = checksums_.size() - 1;
  // Entered in the order of their slots (a counting sort on the slot's top
  // ten bits): the table is walked once instead of hit at random, which
  // for a table larger than the caches was a miss per checksum.
  const int bits = std::countr_zero(checksums_.size());
  const int shift = bits > 10 ? bits - 10 : 0;
  std::vector<uint32_t> starts((size_t{1} << (bits - shift)) + 1, 0);
  for (const uint64_t c : checksums) ++starts[(ChecksumSlot(c, mask) >> shift) + 1];
  for (size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
  std::pmr::vector<uint64_t> ordered(checksums.size(), 0, checksums.get_allocator());
  for (const uint64_t c : checksums) ordered[starts[ChecksumSlot(c, mask) >> shift]++] = c;
  for (const uint64_t c : ordered) ChecksumEnter(c);
}

int KCSDeque::LoadBytes(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  const size_t whole = size / kCSRecordSize;
  SRWGuard g(&lock_, true);
  ClearLocked();
  inOrder_.reserve(whole);
  std::pmr::vector<uint64_t> checksums(LargeBlocks());
  checksums.reserve(whole);
  RecordsAddLocked(bytes, whole, checksums);
  ChecksumsEnterAll(checksums);
  return static_cast<int>(CountLocked());
}

int KCSDeque::Load(const OLECHAR* fileName) {
  std::string local;
  if (!PathText(fileName, local) || FAILED(XMLParse::SafeTargetCheck(fileName))) return -1;
  const int fd = ::open(local.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  // Read in blocks of whole records; a block's torn end waits for the next
  // read (the size is only a hint: the file may change while it is read).
  std::vector<uint8_t> block(kCSRecordSize * 1024);
  size_t held = 0, tail = 0;
  int count = 0;
  {
    SRWGuard g(&lock_, true);
    ClearLocked();
    const size_t expected = static_cast<size_t>(st.st_size) / kCSRecordSize;
    inOrder_.reserve(expected);
    // The records' checksums enter the set after the last record.
    std::pmr::vector<uint64_t> checksums(LargeBlocks());
    checksums.reserve(expected);
    for (;;) {
      const ssize_t n = ::read(fd, block.data() + held, block.size() - held);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      held += static_cast<size_t>(n);
      const size_t whole = held / kCSRecordSize;
      RecordsAddLocked(block.data(), whole, checksums);
      tail = held - whole * kCSRecordSize;
      std::memmove(block.data(), block.data() + whole * kCSRecordSize, tail);
      held = tail;
    }
    ChecksumsEnterAll(checksums);
    count = static_cast<int>(CountLocked());
  }
  ::close(fd);
  if (tail != 0) {
    OLECHAR text[128];
    ::swprintf(text, 128, u"KCSDeque::Load: %u bytes after the last whole record dropped\n",
               static_cast<unsigned>(tail));
    Trace(text);
  }
  return count;
}

size_t KCSDeque::RecordsWriteLocked(WriteCursor& at, uint8_t* out, size_t room) const {
  // The sorted array and the late records merged by start time.
  size_t filled = 0;
  for (; filled + kCSRecordSize <= room; filled += kCSRecordSize) {
    const bool inOrder = at.next < inOrder_.size();
    const bool late = at.late != late_.end();
    if (!inOrder && !late) break;
    const Entry& e = late && (!inOrder || at.late->first < inOrder_[at.next].time.rtStartTime)
                         ? (at.late++)->second
                         : inOrder_[at.next++];
    RecordWrite(out + filled, e.time, e.checksum, e.extra);
  }
  return filled;
}

std::string KCSDeque::SaveBytes() {
  SRWGuard g(&lock_, false);
  std::string bytes(CountLocked() * kCSRecordSize, '\0');
  WriteCursor at{0, late_.begin()};
  RecordsWriteLocked(at, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
  return bytes;
}

int KCSDeque::Save(const OLECHAR* fileName) {
  // Written piece by piece under the shared lock: no copy of the whole list.
  // The list is rebuilt from the frames it checks, so its rename does not
  // wait for the disk (a reader still never sees half a list; a torn end
  // is dropped by the load).
  SRWGuard g(&lock_, false);
  WriteCursor at{0, late_.begin()};
  const HRESULT hr = XMLParse::SafeFileReplaceFrom(
      fileName, [&](uint8_t* buffer, size_t room) { return RecordsWriteLocked(at, buffer, room); }, false);
  if (FAILED(hr)) {
    TraceResult(u"KCSDeque::Save: the checksum list was not written", hr);
    return -1;
  }
  return static_cast<int>(CountLocked());
}

void KCSDeque::ClearLocked() {
  inOrder_.clear();
  late_.clear();
  checksums_.clear();
  checksumsHeld_ = 0;
  zeroHeld_ = false;
}

void KCSDeque::Clear() {
  SRWGuard g(&lock_, true);
  ClearLocked();
}

int KCSDeque::Count() {
  SRWGuard g(&lock_, true);
  return static_cast<int>(CountLocked());
}

HRESULT KCSDequeCreate(KCSDeque** out) {
  if (!out) return E_POINTER;
  auto* list = new (std::nothrow) KCSDeque();
  if (!list) return E_OUTOFMEMORY;
  list->AddRef();
  *out = list;
  return S_OK;
}

// --- KCSAnalyzer ----------------------------------------------------------------

KCSAnalyzer::~KCSAnalyzer() { Save(); }

void KCSAnalyzer::PathSet(const OLECHAR* path) {
  const std::u16string_view next(path ? path : u"");
  const std::u16string_view now(path_.m_str ? path_.m_str : u"", path_.Length());
  if (next == now) return;
  Save();
  path_ = path;
}

std::u16string CSFormatText(const K_AV_PROPS& format) {
  OLECHAR video[kVidPropsTextSize];
  OLECHAR audio[kAudPropsTextSize];
  std::u16string text = VidPropsText(&format.vidProps, video);
  text += AudPropsText(&format.audProps, audio);
  std::u16string kept;
  kept.reserve(text.size());
  for (OLECHAR c : text) {
    if (c == u' ') c = u'_';
    else if (c == u':') c = u'|';
    const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
    if (letter || std::char_traits<char16_t>::find(u"()@.,_|x+-", 10, c)) kept += c;
  }
  return kept;
}

CComBSTR KCSAnalyzer::FilePathGet(const K_AV_PROPS& format) const {
  std::u16string name(path_.m_str ? path_.m_str : u"", path_.Length());
  name += u':';
  name += CSFormatText(format);
  return CComBSTR(static_cast<int>(name.size()), name.data());
}

void KCSAnalyzer::Save() {
  CComPtr<KCSDeque> list;
  list.Attach(list_.AutoObjAddRefGet());
  if (list && path_.Length() > 0) list->Save(FilePathGet(format_));
  list_.AutoObjRelease();
  format_ = K_AV_PROPS{};
}

int KCSAnalyzer::Analyze(IUnknown* frame, int64_t extra, int reset, XMLParse::CoXMLNode* node) {
  if (!frame || !node || path_.Length() == 0) return -1;
  const K_AV_PROPS format = KXFrameAVPropsGet(frame);
  const K_TIME time = KXFrameTimeGet(frame, nullptr, 25.0);
  const uint64_t checksum = static_cast<uint64_t>(StoreValueGet(frame, kFrameChecksumName, nullptr, 0));
  if (checksum == 0) return -2;
  CComPtr<KCSDeque> list;
  list.Attach(list_.AutoObjAddRefGet());
  if (!list || AVPropsCompare(&format, &format_, 0) != 1) {
    Save();
    list.Release();
    if (FAILED(KCSDequeCreate(&list))) return -1;
    const int count = list->Load(FilePathGet(format));
    if (reset < 0) {
      XMLParse::NodeAttributeIntSet(node, u"cs_reset", count);
      list->Clear();
    } else {
      XMLParse::NodeAttributeIntSet(node, u"cs_loaded", count);
    }
    for (const OLECHAR* name : {u"cs_audio_fail", u"cs_video_fail", u"cs_checked", u"cs_added"})
      XMLParse::NodeAttributeRemove(node, name);
    list_.AutoObjAssign(list.p);
    format_ = format;
  }
  CComPtr<FrameCS> record;
  if (FAILED(FrameCSCreate(&time, checksum, extra, &record))) return -1;
  CComPtr<FrameCS> existing;
  const int result = list->CS_Add(record, 0, &existing);
  if (result < 0) {
    const uint64_t stored = existing ? existing->checksum : 0;
    if ((stored >> 32) != (checksum >> 32)) CounterAdd(node, u"cs_audio_fail");
    if (existing && *FrameCSVideoFieldGet(existing) != *FrameCSVideoFieldGet(record))
      CounterAdd(node, u"cs_video_fail");
  } else if (result > 0) {
    CounterAdd(node, u"cs_added");
  } else {
    CounterAdd(node, u"cs_checked");
  }
  return 0;
}

HRESULT KCSAnalyzerCreate(KCSAnalyzer** out) {
  if (!out) return E_POINTER;
  auto* analyzer = new (std::nothrow) KCSAnalyzer();
  if (!analyzer) return E_OUTOFMEMORY;
  analyzer->AddRef();
  *out = analyzer;
  return S_OK;
}

// --- the output stage's step --------------------------------------------------------

HRESULT CSPathCheck(const OLECHAR* path) {
  if (!path || !*path || std::char_traits<char16_t>::length(path) > kCSPathLimit) return E_INVALIDARG;
  return XMLParse::SafeTargetCheck(path);
}

void OutputChecksumCheck(CAutoObj<KCSAnalyzer>& analyzer, CComBSTR& refused, IUnknown* frame,
                         XMLParse::CoXMLNode* config, XMLParse::CoXMLNode* root) {
  const std::u16string path = config ? XMLParse::NodeAttributeStringGet(config, u"cs.path") : std::u16string();
  bool on = path.size() >= 4 && PathIsAbsolute(path.c_str());
  if (on && path.find(u'\0') != std::u16string::npos) on = false;  // the text read is not the path named
  if (on) {
    const HRESULT check = CSPathCheck(path.c_str());
    if (FAILED(check)) {
      on = false;
      if (!refused.m_str || path != refused.m_str) {
        refused = path.c_str();
        TraceResult(u"cs.path refused: the frame checksum check is off", check);
      }
    }
  }
  if (!on) {
    analyzer.AutoObjRelease();  // saves its list
    return;
  }
  CComPtr<KCSAnalyzer> a;
  a.Attach(analyzer.AutoObjAddRefGet());
  if (!a) {
    if (FAILED(KCSAnalyzerCreate(&a))) return;
    analyzer.AutoObjAssign(a.p);
  }
  a->PathSet(path.c_str());
  XMLParse::XMLNodePtr cs = root ? XMLParse::NodeByPathGet(root, u"cs", nullptr, true) : XMLParse::XMLNodePtr();
  const int reset = XMLParse::NodeAttributeBoolGet(config, u"cs.reset", false) ? -1 : 0;
  a->Analyze(frame, 0, reset, cs.Get());
}
