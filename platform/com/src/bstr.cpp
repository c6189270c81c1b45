// BSTR strings.
//
// Layout of one allocation: 4 bytes of padding, the 32-bit byte length, the
// characters, then zero bytes so that the text ends with a zero character
// whether its byte length is even or odd. The BSTR points at the characters,
// which are therefore 8-byte aligned, and the length sits right in front of
// them, as on Windows.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <oleauto.h>

#include "internal.h"

namespace {

constexpr size_t kHeader = 8;
constexpr size_t kTail = 3;  // a zero byte, then a zero character even for odd lengths
// The byte length is stored in 32 bits; longer strings are refused.
constexpr uint64_t kMaxBytes = 0xFFFFFFFFull - kHeader - kTail - 1;

BSTR AllocBytes(const void* src, uint64_t bytes) {
  if (bytes > kMaxBytes) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(kHeader + bytes + kTail));
  if (!block) return nullptr;
  const uint32_t len32 = static_cast<uint32_t>(bytes);
  std::memset(block, 0, 4);
  std::memcpy(block + 4, &len32, 4);
  unsigned char* data = block + kHeader;
  if (src && bytes) std::memcpy(data, src, bytes);
  else if (bytes) std::memset(data, 0, bytes);
  std::memset(data + bytes, 0, kTail);
  return reinterpret_cast<BSTR>(data);
}

uint32_t ByteLength(BSTR b) {
  uint32_t len;
  std::memcpy(&len, reinterpret_cast<const unsigned char*>(b) - 4, 4);
  return len;
}

}  // namespace

STDAPI_(BSTR) SysAllocString(const OLECHAR* psz) {
  if (!psz) return nullptr;
  return AllocBytes(psz, uint64_t{caldre::com::detail::StrLen16(psz)} * sizeof(OLECHAR));
}

STDAPI_(BSTR) SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  return AllocBytes(strIn, uint64_t{ui} * sizeof(OLECHAR));
}

STDAPI_(BSTR) SysAllocStringByteLen(LPCSTR psz, UINT len) { return AllocBytes(psz, len); }

STDAPI_(void) SysFreeString(BSTR bstrString) {
  if (bstrString) std::free(reinterpret_cast<unsigned char*>(bstrString) - kHeader);
}

STDAPI_(UINT) SysStringByteLen(BSTR bstr) { return bstr ? ByteLength(bstr) : 0; }

STDAPI_(UINT) SysStringLen(BSTR pbstr) { return pbstr ? ByteLength(pbstr) / sizeof(OLECHAR) : 0; }

STDAPI_(INT) SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (!pbstr) return FALSE;
  BSTR fresh = nullptr;
  if (psz) {
    // psz may point into *pbstr: copy before freeing.
    fresh = SysAllocString(psz);
    if (!fresh) return FALSE;
  }
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

STDAPI_(INT) SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
  if (!pbstr) return FALSE;
  BSTR old = *pbstr;
  BSTR fresh;
  if (psz && old && psz == old) {
    // Growing or shrinking a string in place: keep what the old one holds
    // and never read past its end.
    fresh = SysAllocStringLen(nullptr, len);
    if (!fresh) return FALSE;
    UINT keep = SysStringLen(old) < len ? SysStringLen(old) : len;
    std::memcpy(fresh, old, size_t{keep} * sizeof(OLECHAR));
  } else {
    fresh = SysAllocStringLen(psz, len);
    if (!fresh) return FALSE;
  }
  SysFreeString(old);
  *pbstr = fresh;
  return TRUE;
}
