// The renderer's image store: image entries by name (picture files and the
// shape masks "circle", "rect" and "round_rect"), each decoded into pixels
// that the draw thread uploads into a texture, large files decoded on the
// store's loader thread and reloaded when they change on disk; the registry
// of textures the renderer publishes by name (each stream's current
// picture, also under "_s_t_%03d" of its index); the release of every
// texture and the per-cycle trimming of images no longer used.
//
// The store's lock is taken shared for lookups and exclusively for inserts,
// removals and evictions, and never while a picture is decoded or
// uploaded. Each image has a load lock (name, settings, loading) and an
// image lock (the pixels waiting for upload, their layout, the texture);
// when both are held the load lock is taken first. Textures are made and
// deleted only on the GL draw thread, which alone calls GetTexture,
// ReleaseAll and Trim.
#pragma once

#include <windows.h>

#include <GL/glew.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "proptree/xmlnode.h"
#include "render/glbuffer.h"
#include "render/glpbo.h"
#include "render/gltexture.h"
#include "runtime/autoobj.h"
#include "runtime/blob.h"
#include "runtime/clock.h"
#include "runtime/mediaformat.h"
#include "runtime/namemap.h"
#include "runtime/synchro.h"
#include "runtime/thread.h"
#include "video/imageload.h"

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

    // The words of the shape masks, resources 113 to 115 of the module
    // (any letter case): "circle", "rect", "round_rect".
    static bool IsShapeWord(const OLECHAR* name);
    // Binds the entry to a name and the element's settings (copied into
    // its "img-props" node), under the load lock. S_FALSE when it already
    // holds the name (nothing changes). Otherwise the entry is reset to the
    // name; on the draw thread a name that is neither an existing file nor a
    // shape word gives HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), and mode 1
    // (always), or a negative mode with a file above 256 KiB, leaves the
    // loading to the loader thread (S_FALSE); otherwise LoadImage's result.
    // E_INVALIDARG for no name.
    HRESULT InitImage(const OLECHAR* name, XMLParse::CoXMLNode* element, bool onDrawThread, int32_t mode);
    // The entry reset; E_NOTIMPL (Flash sources are not supported), or
    // E_INVALIDARG for no name.
    HRESULT InitFlash(const OLECHAR* name, XMLParse::CoXMLNode* element);
    // Decodes the entry's pixels: ".swf" (any case) goes to InitFlash; a
    // name that is no existing file is a shape word read from this
    // module's resources ("CUSTOM"; other words E_INVALIDARG); a file is
    // decoded with all its frames (straight alpha), the first frame waiting
    // for upload, reduced to fit 1920 x 1080 when larger than 2048 x 1600.
    // The new pixels replace the waiting ones under the image lock (the old
    // ones are freed only then, never under an upload). A file that cannot
    // be decoded clears the entry's name (it is not retried) and its error
    // is returned.
    HRESULT LoadImage(const OLECHAR* name, XMLParse::CoXMLNode* settings);
    // On the draw thread: waiting pixels are uploaded into the texture when
    // the budget allows (0 no limit, 1 none, n > 1 one more, counted down)
    // and dropped; the entry is stamped as used. Null without a budget.
    GLImage* GetTexture(std::atomic<int32_t>* budget, GLPBOUpload* options, GLenum filter);
    // The loader thread's step: loads the entry when it has a name and
    // nothing loaded yet, or when its single-frame file changed on disk
    // since; the start time becomes `storeTime` the first time. True when
    // it loaded.
    bool Update(double storeTime);

    GLImage& Image() { return image_; }
    std::u16string Name();
    void NameSet(const OLECHAR* name);
    // The file's last-write time when loaded as a single frame, else -1.
    int64_t FileTimeGet();
    // The copy of the element's attributes ("img-props").
    XMLParse::XMLNodePtr SettingsGet();
    // The decoded frames (animated files: all of them).
    int32_t FrameCount();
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
    // The new pixels, and what owns them, in place of the old under the
    // image lock.
    void PixelsReplace(video::ImageFrameList* frames, CBLOBHolder<CHeapAlloc>* scaled, CBLOBHolder<CCoTaskAlloc>* shape,
                       const PixelLayout& layout, const void* pixels);

    int32_t counters_[2] = {};
    CRITICAL_SECTION imageLock_;
    const void* waiting_ = nullptr;
    PixelLayout layout_{};
    GLImage image_;
    double startTime_ = -1.0;
    video::ImageFrameList frames_;     // the decoded frames of the current file
    CBLOBHolder<CHeapAlloc> scaled_;   // the reduced picture of a large image
    CBLOBHolder<CCoTaskAlloc> shape_;  // the pixels of a shape resource
    CRITICAL_SECTION loadLock_;
    std::u16string name_;
    XMLParse::XMLNodePtr settings_;  // "img-props"
    int64_t fileTime_ = -1;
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

  // The texture to draw for an image name (or the alias it is kept under),
  // null when none is ready. A texture the renderer registered under the
  // name comes first (context 1's when asked and present). Otherwise the
  // image entry: on the draw thread its GetTexture with the store's upload
  // budget, options and filter, the loader thread signalled while the
  // entry has no GL texture yet; off the draw thread null. A name without
  // an entry gets one, bound with InitImage: synchronously when forced or
  // without an element, else by the element's "async_load" (a flag, -1 when
  // absent or not one); a binding that fails gives null and keeps no entry.
  GLTexArray* GetImageTex(int32_t context, const OLECHAR* name, XMLParse::CoXMLNode* element, bool onDrawThread,
                          const OLECHAR* alias, bool forceSynchronous);
  // Wakes the loader thread (starting it the first time): each wake runs
  // Update on every entry in turn, stopping after the first image it loads
  // unless the upload budget is 0.
  void LoaderSignal();
  // Stops the loader thread (the destructor does too).
  void LoaderStop();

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
  // The pixel-unpack buffer of image uploads (draw thread only): the upload
  // options handed to each entry's texture.
  GLPBOUpload& UploadBuffer() { return uploadBuffer_; }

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
  // Called on the loader thread after each round with the number of images
  // it loaded (a class that overrides it stops the loader in its own
  // destructor).
  virtual void OnLoaderRound(int32_t loaded) { (void)loaded; }

 private:
  friend void StoreTextureRegister(GLImageStore& store, int32_t context, const OLECHAR* name, int32_t index,
                                   GLTexArray* texture, void* first, void* second, void* shared);
  friend int32_t StoreTexturesRemove(GLImageStore& store, GLImageUpload& upload);

  static unsigned __stdcall LoaderThreadProc(void* self);
  void ImageStoreThreadLoop();

  CRWSynchroLiteRW lock_{kSynchroSpinCount};
  NameMap<CImage*> images_;           // counted references, in the order added
  NameMap<TextureEntry> textures_;    // the registry
  GLPBOUpload uploadBuffer_;
  CSimpleThreadBase<GLImageStore> loader_;
  CAutoCritSec loaderStart_;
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

// GetImageTex as a function of the store.
inline GLTexArray* GetImageTex(GLImageStore& store, int32_t context, const OLECHAR* name, XMLParse::CoXMLNode* element,
                               bool onDrawThread, const OLECHAR* alias, bool forceSynchronous) {
  return store.GetImageTex(context, name, element, onDrawThread, alias, forceSynchronous);
}
