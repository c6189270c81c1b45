// The image store: entries loaded from files and resources, their uploads,
// the loader thread, the texture registry and trimming.
#include "render/glstore.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "gltrace.h"
#include "proptree/nodepath.h"
#include "render/glupload.h"
#include "runtime/paths.h"
#include "runtime/stringlist.h"
#include "video/convert.h"
#include "video/dib.h"

using caldre::render::GLTrace;

namespace {

// "_s_t_%03d" of a stream index.
std::u16string IndexName(int32_t index) {
  char text[32];
  std::snprintf(text, sizeof text, "_s_t_%03d", index);
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

// Files above this many bytes load on the loader thread unless the element
// says otherwise.
constexpr int64_t kAsyncFileBytes = 0x40000;
// Pictures larger than this are reduced to fit kFitWidth x kFitHeight.
constexpr int32_t kMaxWidth = 2048, kMaxHeight = 1600;
constexpr double kFitWidth = 1920, kFitHeight = 1080;
// The scaling quality of the reduction (super-sampling).
constexpr int32_t kReduceQuality = 8;

// An existing file (not a folder).
bool FileExists(const OLECHAR* name) {
  const DWORD attributes = GetFileAttributesW(name);
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// n rounded half away from zero, raised to the next even number; the sign
// kept.
int32_t EvenScaled(int32_t n, double s) {
  const int64_t magnitude = static_cast<int64_t>(std::llround(std::fabs(n * s)));
  const int64_t even = (magnitude + 1) & ~int64_t{1};
  return static_cast<int32_t>(n < 0 ? -even : even);
}

// The shape word's resource of this module.
UINT ShapeResource(const OLECHAR* name) {
  if (TextEqualsNoCase(name, u"circle")) return 113;
  if (TextEqualsNoCase(name, u"rect")) return 114;
  if (TextEqualsNoCase(name, u"round_rect")) return 115;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// CImage
// ---------------------------------------------------------------------------

GLImageStore::CImage::CImage() : lastUse_(SystemTimeGet()) {
  InitializeCriticalSectionAndSpinCount(&imageLock_, kSynchroSpinCount);
  InitializeCriticalSectionAndSpinCount(&loadLock_, kSynchroSpinCount);
  settings_ = XMLParse::XMLNodePtrCreate(u"img-props");
}

GLImageStore::CImage::~CImage() {
  Reset("~CImage");  // the image's state first, then its members in reverse order
  DeleteCriticalSection(&loadLock_);
  DeleteCriticalSection(&imageLock_);
}

bool GLImageStore::CImage::IsShapeWord(const OLECHAR* name) { return name && ShapeResource(name) != 0; }

std::u16string GLImageStore::CImage::Name() {
  CritSecGuard guard(loadLock_);
  return name_;
}

void GLImageStore::CImage::NameSet(const OLECHAR* name) {
  CritSecGuard guard(loadLock_);
  name_ = name ? name : u"";
}

int64_t GLImageStore::CImage::FileTimeGet() {
  CritSecGuard guard(loadLock_);
  return fileTime_;
}

XMLParse::XMLNodePtr GLImageStore::CImage::SettingsGet() {
  CritSecGuard guard(loadLock_);
  return settings_;
}

int32_t GLImageStore::CImage::FrameCount() {
  CritSecGuard guard(imageLock_);
  return frames_.Count();
}

void GLImageStore::CImage::PixelsReplace(video::ImageFrameList* frames, CBLOBHolder<CHeapAlloc>* scaled,
                                         CBLOBHolder<CCoTaskAlloc>* shape, const PixelLayout& layout,
                                         const void* pixels) {
  // What the lock gives back is freed after it, by the holders passed in.
  CritSecGuard guard(imageLock_);
  frames_.Swap(*frames);
  scaled_.Swap(*scaled);
  shape_.Swap(*shape);
  layout_ = layout;
  waiting_ = pixels;
}

HRESULT GLImageStore::CImage::InitImage(const OLECHAR* name, XMLParse::CoXMLNode* element, bool onDrawThread,
                                        int32_t mode) {
  if (!name || !*name) return E_INVALIDARG;
  CritSecGuard guard(loadLock_);
  if (name_ == name) return S_FALSE;
  StoreImageReset(*this, "InitImage");
  name_ = name;
  if (element) element->NodeCopyTo(settings_.Get(), true, eKUT_ClearDest, nullptr);
  if (onDrawThread) {
    if (!FileExists(name) && !IsShapeWord(name)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    const int64_t size = video::FileSizeGet(name);
    if (mode == 1 || (mode < 0 && size > kAsyncFileBytes)) return S_FALSE;  // the loader thread's
  }
  return LoadImage(name, settings_.Get());
}

HRESULT GLImageStore::CImage::InitFlash(const OLECHAR* name, XMLParse::CoXMLNode*) {
  if (!name || !*name) return E_INVALIDARG;
  StoreImageReset(*this, "InitFlash");
  return E_NOTIMPL;
}

HRESULT GLImageStore::CImage::LoadImage(const OLECHAR* name, XMLParse::CoXMLNode* settings) {
  if (!name) return E_INVALIDARG;
  const OLECHAR* extension = PathExtensionFind(name);
  if (extension && TextEqualsNoCase(extension, u".swf")) return InitFlash(name, settings);
  if (!FileExists(name)) {
    const UINT id = ShapeResource(name);
    if (!id) return E_INVALIDARG;
    HMODULE module = nullptr;
    ModuleFileNameGet(nullptr, 0, &module);  // this module, which holds the masks
    BITMAPINFOHEADER header{};
    BYTE* pixels = nullptr;
    const HRESULT hr = video::ImageFromResource(module, id, u"CUSTOM", &header, &pixels);
    if (FAILED(hr)) return hr;
    CBLOBHolder<CCoTaskAlloc> shape;
    shape.Attach({header.biSizeImage, pixels});
    const PixelLayout layout{static_cast<INT32>(header.biBitCount == 32 ? eKXCC_RGB32 : eKXCC_RGB24), header.biWidth,
                             header.biHeight, header.biWidth};
    video::ImageFrameList noFrames;
    CBLOBHolder<CHeapAlloc> noScaled;
    PixelsReplace(&noFrames, &noScaled, &shape, layout, pixels);
    CritSecGuard guard(loadLock_);
    fileTime_ = -1;
    return S_OK;
  }
  // Decoded outside every lock but the caller's load lock.
  video::ImageFrameList frames;
  HRESULT hr = video::LoadImageFrames(name, nullptr, true, frames, false);
  if (FAILED(hr)) {
    CritSecGuard guard(loadLock_);
    name_.clear();  // not retried by the loader thread
    GLTrace("GLImageStore: the picture cannot be decoded (0x%08X)", static_cast<unsigned>(hr));
    return hr;
  }
  const int64_t fileTime = frames.Count() == 1 ? video::FileLastWriteTime(name) : -1;
  PixelLayout layout = frames.At(0).layout;
  const void* pixels = frames.At(0).pixels.Data();
  CBLOBHolder<CHeapAlloc> scaled;
  const int32_t height = layout.height < 0 ? -layout.height : layout.height;
  if (layout.width > kMaxWidth || height > kMaxHeight) {
    const double s = std::min(kFitWidth / layout.width, kFitHeight / height);
    const K_VID_PROPS source = video::VidPropsFromLayout(&layout);
    K_VID_PROPS target = source;
    target.nWidth = EvenScaled(layout.width, s);
    target.nHeight = EvenScaled(layout.height, s);
    target.nRowBytes = VideoRowBytes(static_cast<UINT32>(target.fccType), target.nWidth);
    hr = scaled.Alloc(static_cast<uint64_t>(VidPropsImageSizeGet(&target, false)));
    if (SUCCEEDED(hr)) {
      auto context = std::make_unique<video::ConvertContext>();
      hr = video::ConvertVideoBuffer(context.get(), pixels, scaled.Data(), nullptr, nullptr, &source, &target,
                                     kReduceQuality, -1);
    }
    if (FAILED(hr)) {
      CritSecGuard guard(loadLock_);
      name_.clear();
      GLTrace("GLImageStore: the picture cannot be reduced (0x%08X)", static_cast<unsigned>(hr));
      return hr;
    }
    frames.Clear();
    layout.width = target.nWidth;
    layout.height = target.nHeight;
    layout.rowPixels = target.nWidth;
    pixels = scaled.Data();
  }
  CBLOBHolder<CCoTaskAlloc> noShape;
  PixelsReplace(&frames, &scaled, &noShape, layout, pixels);
  CritSecGuard guard(loadLock_);
  fileTime_ = fileTime;
  return S_OK;
}

GLImage* GLImageStore::CImage::GetTexture(std::atomic<int32_t>* budget, GLPBOUpload* options, GLenum filter) {
  if (!budget) return nullptr;
  {
    CritSecGuard guard(imageLock_);
    const int32_t allowance = budget->load();
    if (waiting_ && allowance != 1) {
      const HRESULT hr = image_.Init(&layout_, waiting_, filter, options);
      if (FAILED(hr)) GLTrace("GLImageStore: the picture cannot be uploaded (0x%08X)", static_cast<unsigned>(hr));
      if (allowance > 1) budget->fetch_sub(1);
      waiting_ = nullptr;
    }
  }
  Touch();
  return &image_;
}

bool GLImageStore::CImage::Update(double storeTime) {
  bool loaded = false;
  {
    CritSecGuard guard(loadLock_);
    if (!name_.empty()) {
      const int32_t width = LayoutGet().width;
      const bool changed = fileTime_ > 0 && video::FileLastWriteTime(name_.c_str()) != fileTime_;
      if (width == 0 || changed) {
        const std::u16string name = name_;  // LoadImage may clear the entry's own
        loaded = SUCCEEDED(LoadImage(name.c_str(), settings_.Get()));
      }
    }
  }
  CritSecGuard guard(imageLock_);
  if (startTime_ < 0) startTime_ = storeTime;
  return loaded;
}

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
  LoaderStop();
  GlBufferDelete(uploadBuffer_);
  for (int32_t i = 0; i < images_.NamedMapGetSize(); ++i) images_.NamedMapValueAt(i)->Release();
}

GLTexArray* GLImageStore::GetImageTex(int32_t context, const OLECHAR* name, XMLParse::CoXMLNode* element,
                                      bool onDrawThread, const OLECHAR* alias, bool forceSynchronous) {
  if (!name) return nullptr;
  const OLECHAR* key = alias ? alias : name;
  while (true) {
    CImage* image = nullptr;
    {
      SynchroGuard guard(lock_, false);
      const int32_t registered = textures_.NameMapFind(name);
      if (registered >= 0) {
        const TextureEntry& entry = textures_.NamedMapValueAt(registered);
        return context == 1 && entry.texture[1] ? entry.texture[1] : entry.texture[0];
      }
      const int32_t pos = images_.NameMapFind(key);
      if (pos >= 0) {
        image = images_.NamedMapValueAt(pos);
        image->AddRef();
      }
    }
    if (!image) {
      // A new entry, bound outside the store's lock (it may decode).
      const int32_t mode = forceSynchronous || !element ? 0 : XMLParse::AttributeBoolGet(element, u"async_load", -1);
      CImage* fresh = new CImage;
      fresh->AddRef();
      if (FAILED(fresh->InitImage(name, element, onDrawThread, mode))) {
        fresh->Release();
        return nullptr;
      }
      if (!ImageInsert(key, fresh)) {  // another thread inserted the name meanwhile: look again
        fresh->Release();
        continue;
      }
      image = fresh;
    }
    GLTexArray* texture = nullptr;
    if (onDrawThread) {
      GLImage* own = image->GetTexture(&allowance_, &uploadBuffer_, defaultFilter_.load());
      if (!own || own->GetTexture() == 0) LoaderSignal();
      texture = own;
    }
    image->Release();  // the store keeps the entry
    return texture;
  }
}

void GLImageStore::LoaderSignal() {
  CritSecGuard guard(loaderStart_.Section());
  if (loader_.ThreadStateGet() != 1) {
    const HRESULT hr = loader_.ThreadStart(this, &GLImageStore::LoaderThreadProc);
    if (FAILED(hr)) {
      GLTrace("GLImageStore: the loader thread cannot start (0x%08X)", static_cast<unsigned>(hr));
      return;
    }
  }
  loader_.ThreadSignal(nullptr, -1);
}

void GLImageStore::LoaderStop() {
  CritSecGuard guard(loaderStart_.Section());
  loader_.ThreadStop(INFINITE);
}

unsigned __stdcall GLImageStore::LoaderThreadProc(void* self) {
  static_cast<GLImageStore*>(self)->ImageStoreThreadLoop();
  return 0;
}

void GLImageStore::ImageStoreThreadLoop() {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const HANDLE wake = loader_.ThreadWakeEvent();
  while (loader_.ThreadRunning()) {
    WaitForSingleObject(wake, INFINITE);
    if (!loader_.ThreadRunning()) break;
    const double storeTime = sceneTime_.load();
    std::vector<CImage*> entries;
    {
      SynchroGuard guard(lock_, false);
      for (int32_t i = 0; i < images_.NamedMapGetSize(); ++i) {
        CImage* image = images_.NamedMapValueAt(i);
        image->AddRef();
        entries.push_back(image);
      }
    }
    bool stop = false;
    int32_t loaded = 0;
    for (CImage* image : entries) {
      if (!stop && image->Update(storeTime)) {
        ++loaded;
        stop = allowance_.load() != 0;  // one image per signal
      }
      image->Release();
    }
    OnLoaderRound(loaded);
  }
  if (SUCCEEDED(com)) CoUninitialize();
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
