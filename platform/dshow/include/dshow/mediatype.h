// Operations on media-type records, shared by allocators, samples, pins and
// enumerators. Format blocks and records live in COM task memory; a record
// owns its format block and a reference to its pUnk.
#pragma once

#include <cstring>

#include <strmif.h>

// Zeroes the record and sets the two types, fixed-size samples of 1 byte.
inline void MediaTypeInit(AM_MEDIA_TYPE* type, const GUID& major, const GUID& sub) {
  std::memset(type, 0, sizeof *type);
  type->majortype = major;
  type->subtype = sub;
  type->bFixedSizeSamples = TRUE;
  type->lSampleSize = 1;
}

inline bool MediaTypeIsSet(const AM_MEDIA_TYPE* type) { return type && type->majortype != GUID_NULL; }

// A block of n bytes holding a copy of source (zeros without one); null for
// n = 0 or when memory cannot be had.
inline BYTE* MediaTypeFormatAlloc(ULONG n, const void* source) {
  if (n == 0) return nullptr;
  auto* p = static_cast<BYTE*>(CoTaskMemAlloc(n));
  if (!p) return nullptr;
  if (source) std::memcpy(p, source, n);
  else std::memset(p, 0, n);
  return p;
}

// A copy of the record's format block: S_OK with null when it has none
// (E_UNEXPECTED when it says it has bytes, or has a block of no bytes).
inline HRESULT MediaTypeFormatCopy(const AM_MEDIA_TYPE* type, BYTE** out) {
  if (!type) return E_INVALIDARG;
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!type->pbFormat) return type->cbFormat ? E_UNEXPECTED : S_OK;
  if (type->cbFormat == 0) return E_UNEXPECTED;
  *out = MediaTypeFormatAlloc(type->cbFormat, type->pbFormat);
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Frees the format block and releases pUnk (the record's own memory stays).
inline void MediaTypeFree(AM_MEDIA_TYPE* type) {
  if (!type) return;
  if (type->pbFormat) CoTaskMemFree(type->pbFormat);
  type->pbFormat = nullptr;
  type->cbFormat = 0;
  if (type->pUnk) type->pUnk->Release();
  type->pUnk = nullptr;
}

inline void MediaTypeReinit(AM_MEDIA_TYPE* type, const GUID& major, const GUID& sub) {
  MediaTypeFree(type);
  MediaTypeInit(type, major, sub);
}

inline void MediaTypeReset(AM_MEDIA_TYPE* type) { MediaTypeReinit(type, GUID_NULL, GUID_NULL); }

// A deep copy of source into target; on failure the target is untouched.
inline HRESULT MediaTypeAssign(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source) {
  if (!target) return E_POINTER;
  if (!source) {
    MediaTypeReset(target);
    return S_OK;
  }
  if (source == target) return S_OK;
  BYTE* block = nullptr;
  const HRESULT hr = MediaTypeFormatCopy(source, &block);
  if (FAILED(hr)) return hr;
  MediaTypeFree(target);
  *target = *source;
  target->pbFormat = block;
  if (target->pUnk) target->pUnk->AddRef();
  return S_OK;
}

// A new task-memory record holding a deep copy; null for a null source or
// when memory cannot be had.
inline AM_MEDIA_TYPE* MediaTypeCreateCopy(const AM_MEDIA_TYPE* source) {
  if (!source) return nullptr;
  auto* copy = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!copy) return nullptr;
  std::memset(copy, 0, sizeof *copy);
  if (FAILED(MediaTypeAssign(copy, source))) {
    CoTaskMemFree(copy);
    return nullptr;
  }
  return copy;
}

// Frees a record made by MediaTypeCreateCopy (or handed out by an
// enumerator); null does nothing.
inline void MediaTypeDelete(AM_MEDIA_TYPE* type) {
  if (!type) return;
  MediaTypeFree(type);
  CoTaskMemFree(type);
}

// A record that frees itself (the pins' connection types).
class CMediaType : public AM_MEDIA_TYPE {
 public:
  CMediaType() { MediaTypeInit(this, GUID_NULL, GUID_NULL); }
  explicit CMediaType(const AM_MEDIA_TYPE& other) {
    MediaTypeInit(this, GUID_NULL, GUID_NULL);
    MediaTypeAssign(this, &other);
  }
  CMediaType(const CMediaType& other) : CMediaType(static_cast<const AM_MEDIA_TYPE&>(other)) {}
  CMediaType& operator=(const CMediaType& other) {
    MediaTypeAssign(this, &other);
    return *this;
  }
  ~CMediaType() { MediaTypeFree(this); }
  bool IsSet() const { return MediaTypeIsSet(this); }
  // Replaces the format block with a copy of n bytes.
  bool FormatSet(const void* bytes, ULONG n) {
    BYTE* block = MediaTypeFormatAlloc(n, bytes);
    if (n && !block) return false;
    if (pbFormat) CoTaskMemFree(pbFormat);
    pbFormat = block;
    cbFormat = n;
    return true;
  }
};

// Whether two types are the same type: major type, subtype, format type and
// format bytes.
inline bool MediaTypeEqual(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b) {
  return a.majortype == b.majortype && a.subtype == b.subtype && a.formattype == b.formattype &&
         a.cbFormat == b.cbFormat && (a.cbFormat == 0 || std::memcmp(a.pbFormat, b.pbFormat, a.cbFormat) == 0);
}
