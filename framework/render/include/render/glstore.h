// The GL parts of the renderer's image store: the image entries with their
// textures, the registry of textures the renderer publishes by name (each
// stream's current picture, also under "_s_t_%03d" of its index), the
// release of every texture and the per-cycle trimming of images no longer
// used.
//
// The store's lock is taken shared for lookups and exclusively for inserts,
// removals and evictions; each image guards its picture state with its own
// critical section. Textures are deleted only on the GL draw thread, which
// alone calls ReleaseAll and Trim. (Loading picture files into entries, and
// the loader thread that does it, belong to the still-image handling.)
#pragma once

#include <windows.h>

#include <GL/glew.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "render/glbuffer.h"
#include "render/gltexture.h"
#include "runtime/autoobj.h"
#include "runtime/clock.h"
#include "runtime/mediaformat.h"
#include "runtime/namemap.h"
#include "runtime/synchro.h"

class GLImageUpload;

class GLImageStore {
 public:
  class CImage : public AutoObjBase<CImage, IUnknown> {
   public:
    CImage();
    ~CImage() override;

    // Counters 0; under the image's lock: picture description zeroed,
    // waiting pixels dropped, start time -1.0. The tag names the caller
    // (for traces) and changes nothing.
    void Reset(const char* tag);
    // Deletes the texture (on the draw thread), then Reset("CloseGL").
    void CloseGL();

    GLImage& Image() { return image_; }
    const std::u16string& Name() const { return name_; }
    void NameSet(const OLECHAR* name) { name_ = name ? name : u""; }
    // The store's lookups stamp the system time (100-ns units) of each use.
    LONGLONG LastUseGet() const { return lastUse_.load(std::memory_order_relaxed); }
    void Touch(LONGLONG when = SystemTimeGet()) { lastUse_.store(when, std::memory_order_relaxed); }
    // The picture state under the image's lock.
    void PictureSet(const PixelLayout& layout, const void* pixels, double startTime);
    PixelLayout LayoutGet();
    const void* WaitingPixelsGet();
    double StartTimeGet();
    int32_t CounterGet(int i) const { return counters_[i & 1]; }
    void CounterSet(int i, int32_t value) { counters_[i & 1] = value; }

   private:
    int32_t counters_[2] = {};
    CRITICAL_SECTION imageLock_;
    const void* waiting_ = nullptr;
    PixelLayout layout_{};
    GLImage image_;
    double startTime_ = -1.0;
    std::u16string name_;
    std::atomic<LONGLONG> lastUse_;
  };

  // A registered texture: for each renderer context (0 the draw context, 1
  // the second view) two pointers of the renderer and the texture, and one
  // pointer shared by both.
  struct TextureEntry {
    void* first[2] = {};
    void* second[2] = {};
    GLTexArray* texture[2] = {};
    void* shared = nullptr;
  };

  // Images younger than this (100-ns units) stay beyond the youngest ones.
  static constexpr LONGLONG kKeepAge = 10000000;
  // The youngest images that Trim always keeps.
  static constexpr int32_t kKeepYoungest = 5;

  GLImageStore();
  virtual ~GLImageStore();
  GLImageStore(const GLImageStore&) = delete;
  GLImageStore& operator=(const GLImageStore&) = delete;

  // Adds an entry under a name (compared without case); false when the name
  // is taken (the caller drops its entry and looks again).
  bool ImageInsert(const OLECHAR* name, CImage* image);
  // The entry of a name with a reference for the caller, stamped as used;
  // null when none.
  CImage* ImageFind(const OLECHAR* name);
  int32_t ImageCount();

  // A registered texture: by name (when given and registered), else by the
  // index name "_s_t_%03d" (index >= 0); the context-1 texture for context 1
  // when it has one, else the context-0 texture. Null when none.
  GLTexArray* ImageTexFind(int32_t context, const OLECHAR* name, int32_t index);
  // The registry's entry of a name (a copy); false when none.
  bool TextureEntryGet(const OLECHAR* name, TextureEntry* out);
  int32_t TextureCount();

  // Per-cycle settings: the scene time (seconds) of its images; the upload
  // allowance (0 no limit, 1 none, n > 1 one more upload, counted down by
  // the uploads); the texture filter of images.
  void SceneTimeSet(double seconds) { sceneTime_.store(seconds); }
  double SceneTimeGet() const { return sceneTime_.load(); }
  void UploadAllowanceSet(int32_t allowance) { allowance_.store(allowance); }
  int32_t UploadAllowanceGet() const { return allowance_.load(); }
  void DefaultFilterSet(GLenum filter) { defaultFilter_.store(filter); }
  GLenum DefaultFilterGet() const { return defaultFilter_.load(); }
  // The pixel-unpack buffer of image uploads (draw thread only).
  GLBufferObject& UploadBuffer() { return uploadBuffer_; }

  // Under the write lock: every image's texture deleted (CloseGL, in list
  // order), the registry and the image list emptied, the upload buffer
  // deleted.
  void ReleaseAll();
  // Frees the textures of images no longer used: with 5 images or more, the
  // 5 youngest (by last use) are kept and so is every other image used
  // within the last second; the rest lose their texture and their entry
  // (evicted one by one under the write lock, each found again by identity
  // and its age checked again, so that an image added or used meanwhile is
  // not hit). S_FALSE when nothing is evicted. `now` defaults to the system
  // time.
  HRESULT Trim();
  HRESULT Trim(LONGLONG now);

 protected:
  // Called by Trim between choosing the images to evict (under the read
  // lock) and evicting them (under the write lock), with neither lock held.
  virtual void OnTrimChosen() {}

 private:
  friend void StoreTextureRegister(GLImageStore& store, int32_t context, const OLECHAR* name, int32_t index,
                                   GLTexArray* texture, void* first, void* second, void* shared);
  friend int32_t StoreTexturesRemove(GLImageStore& store, GLImageUpload& upload);

  CRWSynchroLiteRW lock_{kSynchroSpinCount};
  NameMap<CImage*> images_;           // counted references, in the order added
  NameMap<TextureEntry> textures_;    // the registry
  GLBufferObject uploadBuffer_;
  std::atomic<int32_t> allowance_{0};
  std::atomic<double> sceneTime_{0};
  std::atomic<GLenum> defaultFilter_{GL_LINEAR_MIPMAP_LINEAR};
};

// Writes the context's texture (and the renderer's pointers) into the
// registry entry of `name`, making the entry when missing; with index >= 0
// also under "_s_t_%03d" of the index. Context is 0 or 1 (others are
// ignored). The short form registers a stream's current picture.
void StoreTextureRegister(GLImageStore& store, int32_t context, const OLECHAR* name, int32_t index,
                          GLTexArray* texture, void* first, void* second, void* shared);
inline void StoreTextureRegister(GLImageStore& store, int32_t context, const OLECHAR* name, int32_t index,
                                 GLTexArray* texture) {
  StoreTextureRegister(store, context, name, index, texture, nullptr, nullptr, nullptr);
}
// Removes every registry entry whose context-0 or context-1 texture is one
// of the upload's outputs; the number removed.
int32_t StoreTexturesRemove(GLImageStore& store, GLImageUpload& upload);

// The reset of an image entry under its other names.
inline void StoreImageReset(GLImageStore::CImage& image, const char* tag) { image.Reset(tag); }
inline void CImageReset(GLImageStore::CImage& image) { image.Reset("CImageReset"); }
