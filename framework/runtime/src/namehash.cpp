// Name hash and key comparison of the name-keyed maps.
#include "runtime/namehash.h"

#include <cstdlib>
#include <cstring>

#include "textutil.h"

uint64_t NameHashMix(uint64_t& a, uint64_t& b, uint64_t& c) {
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
  return c;
}

uint64_t NameHash(const OLECHAR* name, bool fold, int length) {
  if (!name) return 0;
  uint64_t lane[3] = {0xa518c95d1b2e3917ull, 0x9e3779b9a6c517ebull, 0x6a81c43a71d2e082ull};
  const uint8_t f = fold ? 0x20 : 0;
  uint64_t w = 0;
  int i = 0;
  int j = 0;
  for (int k = 0; (length < 0 || k < length) && name[k]; ++k) {
    w |= static_cast<uint64_t>(static_cast<uint8_t>(name[k] | f)) << (8 * i);
    if (++i == 8) {
      lane[j] += w;
      w = 0;
      i = 0;
      if (++j == 3) {
        NameHashMix(lane[0], lane[1], lane[2]);
        j = 0;
      }
    }
  }
  lane[j] += w;
  return NameHashMix(lane[0], lane[1], lane[2]);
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

BSTR NameKeyCopy(const OLECHAR* name, size_t length) { return BstrAlloc(name, length); }

void NameKeyFree(BSTR key) { BstrFree(key); }

}  // namespace caldre::runtime::detail
