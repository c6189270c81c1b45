// Name hash and key comparison of the name-keyed maps.
#include "runtime/namehash.h"

#include <oleauto.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <cstring>

#include "textutil.h"

namespace {

// The lookup8 mix on values held in registers.
__attribute__((always_inline)) inline void Mix(uint64_t& a, uint64_t& b, uint64_t& c) {
  a -= b; a -= c; a ^= c >> 43;
  b -= c; b -= a; b ^= a << 9;
  c -= a; c -= b; c ^= b >> 8;
  a -= b; a -= c; a ^= c >> 38;
  b -= c; b -= a; b ^= a << 23;
  c -= a; c -= b; c ^= b >> 5;
  a -= b; a -= c; a ^= c >> 35;
  b -= c; b -= a; b ^= a << 49;
  c -= a; c -= b; c ^= b >> 11;
  a -= b; a -= c; a ^= c >> 12;
  b -= c; b -= a; b ^= a << 18;
  c -= a; c -= b; c ^= b >> 22;
}

}  // namespace

uint64_t NameHashMix(uint64_t& a, uint64_t& b, uint64_t& c) {
  uint64_t x = a, y = b, z = c;
  Mix(x, y, z);
  a = x;
  b = y;
  c = z;
  return z;
}

namespace {

// The low bytes of 8 UTF-16 units, in order, as one little-endian word.
inline uint64_t PackLowBytes(const OLECHAR* p) {
  uint64_t lo;
  uint64_t hi;
  std::memcpy(&lo, p, 8);
  std::memcpy(&hi, p + 4, 8);
  auto pack = [](uint64_t x) {
    x &= 0x00FF00FF00FF00FFull;
    x = (x | (x >> 8)) & 0x0000FFFF0000FFFFull;
    return (x | (x >> 16)) & 0x00000000FFFFFFFFull;
  };
  return pack(lo) | (pack(hi) << 32);
}

}  // namespace

uint64_t NameHash(const OLECHAR* name, bool fold, int length) {
  if (!name) return 0;
  size_t n = 0;
  if (length < 0) {
    while (name[n]) ++n;
  } else {
    while (n < static_cast<size_t>(length) && name[n]) ++n;
  }
  uint64_t a = 0xa518c95d1b2e3917ull;
  uint64_t b = 0x9e3779b9a6c517ebull;
  uint64_t c = 0x6a81c43a71d2e082ull;
  const uint64_t fold8 = fold ? 0x2020202020202020ull : 0;
  size_t k = 0;
  // Whole rounds of 24 units (one word per lane), then the rest: the words
  // that are left go to a, b, c in turn, the last (partial, maybe empty)
  // word after them.
  for (; k + 24 <= n; k += 24) {
    a += PackLowBytes(name + k) | fold8;
    b += PackLowBytes(name + k + 8) | fold8;
    c += PackLowBytes(name + k + 16) | fold8;
    Mix(a, b, c);
  }
  int j = 0;
  for (; k + 8 <= n; k += 8, ++j) (j == 0 ? a : b) += PackLowBytes(name + k) | fold8;  // at most two
  uint64_t w = 0;
  for (int i = 0; k < n; ++k, ++i) w |= static_cast<uint64_t>(static_cast<uint8_t>(name[k]) | (fold ? 0x20 : 0)) << (8 * i);
  (j == 0 ? a : j == 1 ? b : c) += w;
  Mix(a, b, c);
  return c;
}

bool NameKeyEqual(const OLECHAR* key, const OLECHAR* name, int length, bool fold) {
  if (!key || !name) return key == name;
  int k = 0;
  for (; length < 0 || k < length; ++k) {
    const OLECHAR a = key[k];
    const OLECHAR b = name[k];
    if (!b) return a == 0;
    if (a != b && (!fold || caldre::runtime::detail::Lower(a) != caldre::runtime::detail::Lower(b))) return false;
  }
  return key[k] == 0;
}

namespace caldre::runtime::detail {

namespace {

// Block of a key: the count, the byte length, the units, a zero unit.
constexpr size_t kKeyHeader = 8;

std::atomic<uint32_t>& KeyCount(BSTR key) {
  return *reinterpret_cast<std::atomic<uint32_t>*>(reinterpret_cast<char*>(key) - kKeyHeader);
}

}  // namespace

BSTR NameKeyCopy(const OLECHAR* name, size_t length) {
  if (!name || length > 0x7FFFFFF0u / sizeof(OLECHAR)) return nullptr;
  const uint32_t bytes = static_cast<uint32_t>(length * sizeof(OLECHAR));
  char* block = static_cast<char*>(std::malloc(kKeyHeader + bytes + sizeof(OLECHAR)));
  if (!block) return nullptr;
  new (block) std::atomic<uint32_t>(1);
  std::memcpy(block + 4, &bytes, sizeof bytes);
  std::memcpy(block + kKeyHeader, name, bytes);
  std::memset(block + kKeyHeader + bytes, 0, sizeof(OLECHAR));
  return reinterpret_cast<BSTR>(block + kKeyHeader);
}

BSTR NameKeyShare(BSTR key) {
  if (key) KeyCount(key).fetch_add(1, std::memory_order_relaxed);
  return key;
}

void NameKeyFree(BSTR key) {
  if (!key) return;
  std::atomic<uint32_t>& count = KeyCount(key);
  // The only holder needs no exchange: no one else can take a reference.
  if (count.load(std::memory_order_acquire) != 1 && count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::free(reinterpret_cast<char*>(key) - kKeyHeader);
}

}  // namespace caldre::runtime::detail

NameKeyPool::~NameKeyPool() {
  for (Entry& e : entries_) caldre::runtime::detail::NameKeyFree(e.key);
}

BSTR NameKeyPool::KeyFor(const OLECHAR* name, size_t length) {
  using caldre::runtime::detail::NameKeyCopy;
  using caldre::runtime::detail::NameKeyShare;
  using caldre::runtime::detail::NameKeyUnits;
  if (!name) return nullptr;
  // FNV-1a over the units: the names are short and the table small.
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < length; ++i) h = (h ^ name[i]) * 16777619u;
  for (uint32_t i = h & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
    Entry& e = entries_[i];
    if (!e.key) {
      BSTR key = NameKeyCopy(name, length);
      if (!key || used_ >= kMaxNames) return key;
      e = Entry{h, NameKeyShare(key)};
      ++used_;
      return key;
    }
    if (e.hash == h && NameKeyUnits(e.key) == length && std::memcmp(e.key, name, length * sizeof(OLECHAR)) == 0)
      return NameKeyShare(e.key);
  }
}
