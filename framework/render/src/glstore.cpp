// The image store's textures, registry and trimming.
#include "render/glstore.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "render/glupload.h"

namespace {

// "_s_t_%03d" of a stream index.
std::u16string IndexName(int32_t index) {
  char text[32];
  std::snprintf(text, sizeof text, "_s_t_%03d", index);
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

}  // namespace

// ---------------------------------------------------------------------------
// CImage
// ---------------------------------------------------------------------------

GLImageStore::CImage::CImage() : lastUse_(SystemTimeGet()) {
  InitializeCriticalSectionAndSpinCount(&imageLock_, kSynchroSpinCount);
}

GLImageStore::CImage::~CImage() { DeleteCriticalSection(&imageLock_); }

void GLImageStore::CImage::Reset(const char* tag) {
  (void)tag;
  counters_[0] = counters_[1] = 0;
  CritSecGuard guard(imageLock_);
  layout_ = PixelLayout{};
  waiting_ = nullptr;
  startTime_ = -1.0;
}

void GLImageStore::CImage::CloseGL() {
  image_.ReleaseGL();
  Reset("CloseGL");
}

void GLImageStore::CImage::PictureSet(const PixelLayout& layout, const void* pixels, double startTime) {
  CritSecGuard guard(imageLock_);
  layout_ = layout;
  waiting_ = pixels;
  startTime_ = startTime;
}

PixelLayout GLImageStore::CImage::LayoutGet() {
  CritSecGuard guard(imageLock_);
  return layout_;
}

const void* GLImageStore::CImage::WaitingPixelsGet() {
  CritSecGuard guard(imageLock_);
  return waiting_;
}

double GLImageStore::CImage::StartTimeGet() {
  CritSecGuard guard(imageLock_);
  return startTime_;
}

// ---------------------------------------------------------------------------
// GLImageStore
// ---------------------------------------------------------------------------

GLImageStore::GLImageStore() = default;

GLImageStore::~GLImageStore() {
  GlBufferDelete(uploadBuffer_);
  for (int32_t i = 0; i < images_.NamedMapGetSize(); ++i) images_.NamedMapValueAt(i)->Release();
}

bool GLImageStore::ImageInsert(const OLECHAR* name, CImage* image) {
  if (!name || !image) return false;
  SynchroGuard guard(lock_, true);
  if (!images_.NamedMapAdd(name, image)) return false;
  image->AddRef();
  return true;
}

GLImageStore::CImage* GLImageStore::ImageFind(const OLECHAR* name) {
  if (!name) return nullptr;
  SynchroGuard guard(lock_, false);
  const int32_t pos = images_.NameMapFind(name);
  if (pos < 0) return nullptr;
  CImage* image = images_.NamedMapValueAt(pos);
  image->AddRef();
  image->Touch();
  return image;
}

int32_t GLImageStore::ImageCount() {
  SynchroGuard guard(lock_, false);
  return images_.NamedMapGetSize();
}

GLTexArray* GLImageStore::ImageTexFind(int32_t context, const OLECHAR* name, int32_t index) {
  SynchroGuard guard(lock_, false);
  int32_t pos = -1;
  if (name && *name) pos = textures_.NameMapFind(name);
  if (pos < 0 && index >= 0) pos = textures_.NameMapFind(IndexName(index).c_str());
  if (pos < 0) return nullptr;
  const TextureEntry& entry = textures_.NamedMapValueAt(pos);
  if (context == 1 && entry.texture[1]) return entry.texture[1];
  return entry.texture[0];
}

bool GLImageStore::TextureEntryGet(const OLECHAR* name, TextureEntry* out) {
  if (!name || !out) return false;
  SynchroGuard guard(lock_, false);
  const int32_t pos = textures_.NameMapFind(name);
  if (pos < 0) return false;
  *out = textures_.NamedMapValueAt(pos);
  return true;
}

int32_t GLImageStore::TextureCount() {
  SynchroGuard guard(lock_, false);
  return textures_.NamedMapGetSize();
}

void GLImageStore::ReleaseAll() {
  SynchroGuard guard(lock_, true);
  for (int32_t i = 0; i < images_.NamedMapGetSize(); ++i) images_.NamedMapValueAt(i)->CloseGL();
  textures_.NamedMapRemoveAll();
  std::vector<CImage*> released;
  for (int32_t i = 0; i < images_.NamedMapGetSize(); ++i) released.push_back(images_.NamedMapValueAt(i));
  images_.NamedMapRemoveAll();
  GlBufferDelete(uploadBuffer_);
  guard.SynchroGuardUnlock();
  for (CImage* image : released) image->Release();  // no destructor runs under the lock
}

HRESULT GLImageStore::Trim() { return Trim(SystemTimeGet()); }

HRESULT GLImageStore::Trim(LONGLONG now) {
  struct Candidate {
    CImage* image;  // a reference of its own
    LONGLONG age;
  };
  std::vector<Candidate> old;
  {
    SynchroGuard guard(lock_, false);
    const int32_t n = images_.NamedMapGetSize();
    if (n < kKeepYoungest) return S_FALSE;
    std::vector<Candidate> all;
    all.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      CImage* image = images_.NamedMapValueAt(i);
      all.push_back({image, now - image->LastUseGet()});
    }
    std::stable_sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) { return a.age < b.age; });
    for (size_t i = kKeepYoungest; i < all.size(); ++i) {
      if (all[i].age >= kKeepAge) {
        all[i].image->AddRef();
        old.push_back(all[i]);
      }
    }
  }
  if (old.empty()) return S_FALSE;
  OnTrimChosen();
  int32_t evicted = 0;
  {
    SynchroGuard guard(lock_, true);
    for (const Candidate& c : old) {
      int32_t pos = -1;
      for (int32_t i = 0; i < images_.NamedMapGetSize(); ++i) {
        if (images_.NamedMapValueAt(i) == c.image) {
          pos = i;
          break;
        }
      }
      if (pos < 0) continue;                                 // removed meanwhile
      if (now - c.image->LastUseGet() < kKeepAge) continue;  // used meanwhile
      c.image->CloseGL();
      images_.NamedMapRemoveAt(pos);
      c.image->Release();  // the list's reference (ours is still held)
      ++evicted;
    }
  }
  for (const Candidate& c : old) c.image->Release();
  return evicted > 0 ? S_OK : S_FALSE;
}

void StoreTextureRegister(GLImageStore& store, int32_t context, const OLECHAR* name, int32_t index,
                          GLTexArray* texture, void* first, void* second, void* shared) {
  if (context < 0 || context > 1) return;
  auto put = [&](const OLECHAR* key) {
    if (!key) return;
    int32_t pos = store.textures_.NameMapFind(key);
    if (pos < 0) {
      if (!store.textures_.NamedMapAdd(key, GLImageStore::TextureEntry{})) return;
      pos = store.textures_.NamedMapGetSize() - 1;
    }
    GLImageStore::TextureEntry& entry = store.textures_.NamedMapValueAt(pos);
    entry.first[context] = first;
    entry.second[context] = second;
    entry.texture[context] = texture;
    entry.shared = shared;
  };
  SynchroGuard guard(store.lock_, true);
  put(name);
  if (index >= 0) put(IndexName(index).c_str());
}

int32_t StoreTexturesRemove(GLImageStore& store, GLImageUpload& upload) {
  auto isOutput = [&upload](const GLTexArray* texture) {
    if (!texture) return false;
    for (int32_t i = 0; i < 3; ++i) {
      if (texture == &upload.OutputAt(i)) return true;
    }
    return false;
  };
  int32_t removed = 0;
  SynchroGuard guard(store.lock_, true);
  for (int32_t i = store.textures_.NamedMapGetSize() - 1; i >= 0; --i) {
    const GLImageStore::TextureEntry& entry = store.textures_.NamedMapValueAt(i);
    if (isOutput(entry.texture[0]) || isOutput(entry.texture[1])) {
      store.textures_.NamedMapRemoveAt(i);
      ++removed;
    }
  }
  return removed;
}
