// 3DS models of the composer's "object_3ds" elements.
//
// OGL3DSObject reads a 3DS file with lib3ds 1.3 (through its I/O callbacks
// over bytes read by us) on its load thread: the materials' textures (the
// texture name's last segment only, looked for in the model's folder,
// decoded by LoadImageFirstFrame), the meshes as parts (one per run of faces
// with the same material, in file order), and the mesh-instance nodes of the
// tree (parents first, "$$$DUMMY" nodes left out but their children kept),
// evaluated at frame 1 with the nodes' bounding box. The GL objects are made
// later on the draw thread by Init_GL, a slice per frame within a time
// budget, and Draw draws the model there.
//
// lib3ds leaves face indices unchecked: a face whose point or texel index
// lies past its mesh's lists is dropped (FacesDroppedGet counts them).
#pragma once

#include <windows.h>

#include <GL/glew.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "proptree/xmlnode.h"
#include "render/glbuffer.h"
#include "render/gltexture.h"
#include "runtime/autoobj.h"
#include "runtime/blob.h"
#include "runtime/holders.h"
#include "runtime/mediaformat.h"
#include "runtime/synchro.h"
#include "runtime/thread.h"

class GLImageStore;
struct Lib3dsFile;
struct Lib3dsMesh;
struct Lib3dsNode;

namespace render3ds {
// A 4 x 4 matrix as GL takes it (column after column).
using Matrix = float[4][4];
}  // namespace render3ds

// One material texture of a model: the decoded picture until Init_GL makes
// its GL image (wrapping with GL_REPEAT).
class Texture3DS : public AutoObjBase<Texture3DS, IUnknown> {
 public:
  ~Texture3DS() override;
  // S_FALSE when the image exists; E_OUTOFMEMORY; else S_OK, also when the
  // picture could not be made a texture (then never tried again).
  HRESULT Init_GL();

  CBLOBHolder<CCoTaskAlloc> pixels;
  PixelLayout picture{};
  std::u16string path;
  CAutoObj<GLImage> image;
};

using TextureMap3DS = std::map<std::u16string, CAutoObj<Texture3DS>>;

// The faces of one material in one mesh.
class OGL3DSMeshPart : public AutoObjBase<OGL3DSMeshPart, IUnknown> {
 public:
  OGL3DSMeshPart() { Reset(); }
  ~OGL3DSMeshPart() override;

  // The geometry of faces [first, first + count): 3 corners each.
  // E_INVALIDARG without a mesh or normals or for count <= 0.
  HRESULT SetGeometry(const Lib3dsMesh* mesh, const float* normals, int32_t count, int32_t first, bool initGL);
  // ERROR_EMPTY without triangles; S_FALSE when the buffers exist; else the
  // static buffers from the blocks, which are freed.
  HRESULT Init_GL();
  // The teardown of the part's GL objects (GL context current): the three
  // buffers deleted (names and sizes 0), the texture let go; the triangle
  // count stays while the part still holds its data (it can be uploaded
  // again), else it becomes 0.
  void Close();
  void Reset();
  void SetTextureKey(const std::u16string& name);
  // Draws the triangles with the material; opacity < 0 is none. The store
  // (may be null) and the element give a texture a scene names.
  void Draw(GLImageStore* store, double opacity, XMLParse::CoXMLNode* element);

  int32_t triangles = 0;
  GLBufferObject vertexBuffer, normalBuffer, texCoordBuffer;
  std::vector<float> vertices, normals, texCoords;
  CAutoObj<GLTexArray> texture;
  std::u16string textureName;      // still to be resolved by the mesh's Init_GL
  std::u16string textureKey;       // the material's texture name, " " as "_"
  std::u16string materialTexture;  // the material's texture name as written
  int32_t twoSided = 0;
  float ambient[4], diffuse[4], specular[4];
  float shininess = 0.5f;
  float opacity = 1.0f;
};

class OGL3DSMesh : public AutoObjBase<OGL3DSMesh, IUnknown> {
 public:
  OGL3DSMesh();
  ~OGL3DSMesh() override;

  // The parts of the mesh (`materials`: the file's materials in list
  // order). E_POINTER without a mesh.
  HRESULT Build(Lib3dsFile* file, Lib3dsMesh* mesh, TextureMap3DS* textures, bool initGL);
  // The parts' GL objects, stopping with ERROR_TIMEOUT when `overrun`
  // (may be empty) reads 0 or more between steps.
  HRESULT Init_GL(TextureMap3DS* textures, const std::function<LONGLONG()>& overrun);
  // Every part closed, in order; the parts stay.
  void Close();
  // The parts closed and dropped (named apart from IUnknown::Release, as the
  // texture family's ReleaseGL).
  void ReleaseGL();
  void Draw(GLImageStore* store, double opacity, XMLParse::CoXMLNode* element);

  std::vector<CAutoObj<OGL3DSMeshPart>> parts;
  render3ds::Matrix matrix;
};

class OGL3DSNode : public AutoObjBase<OGL3DSNode, IUnknown> {
 public:
  OGL3DSNode();
  ~OGL3DSNode() override;
  // The node's mesh closed and its parts dropped (GL context current).
  void Close();
  void Reset();
  void Draw(GLImageStore* store, double opacity, XMLParse::CoXMLNode* element);

  render3ds::Matrix matrix;
  float pivot[3] = {0, 0, 0};
  CAutoObj<OGL3DSMesh> mesh;
};

class OGL3DSObject : public AutoObjBase<OGL3DSObject, IUnknown> {
 public:
  // The event of a finished asynchronous load: channel, event, parameter.
  using LoadCallback = std::function<void(const OLECHAR*, const OLECHAR*, const OLECHAR*)>;
  // Reads the time spent beyond the budget (100-ns units, negative while
  // within it); Init_GL's own clock when none is given.
  using OverrunClock = std::function<LONGLONG()>;

  OGL3DSObject();
  ~OGL3DSObject() override;

  // Loads the file (S_FALSE for the file already loaded; with initGL and no
  // GL objects yet, Init_GL(0)). E_FAIL for a file that cannot be read or
  // is no 3DS file; the object is empty then.
  HRESULT Load(const std::u16string& path, bool initGL);
  // The same over bytes in memory; textures are looked for in `folder`.
  HRESULT LoadMemory(const void* data, size_t size, const std::u16string& folder, bool initGL);
  // One slice of GL work on the draw thread (budget in 100-ns units; 0 or
  // less: none). ERROR_TIMEOUT when the slice ran over (the next
  // 3 x round(overrun / budget) calls are refused).
  HRESULT Init_GL(LONGLONG budget, const OverrunClock* clock = nullptr);
  void Clear();
  // Starts the load thread for a new file (when `force` or no file is
  // loaded); ERROR_BUSY while a load or a draw holds the object.
  HRESULT LoadAsync(const std::u16string& path, bool force, LoadCallback callback);
  // The load thread's work (ModelLoadThreadStart runs it).
  DWORD ModelLoadThread();
  // Draws on the draw thread: S_FALSE while a load holds the object, the
  // Init_GL failure, else S_OK. `props` holds "opengl.3ds_max_init_time_msec",
  // "opengl.3ds_scale_factor" and "opengl.3ds_native_pos".
  HRESULT Draw(GLImageStore* store, double opacity, XMLParse::CoXMLNode* element, XMLParse::CoXMLNode* props);

  // Reads.
  int32_t GlStateGet() const { return glState_; }
  const float* BoxSizeGet() const { return boxSize_; }
  const float* BoxCentreGet() const { return boxCentre_; }
  const std::map<std::u16string, CAutoObj<OGL3DSMesh>>& Meshes() const { return meshes_; }
  const std::vector<CAutoObj<OGL3DSNode>>& Nodes() const { return nodes_; }
  const TextureMap3DS& Textures() const { return materialTextures_; }
  int32_t FacesDroppedGet() const { return facesDropped_; }
  const std::u16string& FileNameGet() const { return fileName_; }
  CRITICAL_SECTION& ObjectLock() { return objectLock_.Section(); }
  // Waits for the load thread to end (tests and teardown).
  void LoadWait();

 private:
  HRESULT LoadFile(Lib3dsFile* file, const std::u16string& folder, bool initGL);
  HRESULT LoadTextures(Lib3dsFile* file, const std::u16string& folder, bool initGL);
  HRESULT LoadMeshes(Lib3dsFile* file, bool initGL);
  HRESULT LoadNode(Lib3dsNode* node);
  void ClearLocked();

  TextureMap3DS materialTextures_;
  std::map<std::u16string, CAutoObj<OGL3DSMesh>> meshes_;
  std::vector<CAutoObj<OGL3DSNode>> nodes_;
  float boxSize_[3] = {1, 1, 1};
  float boxCentre_[3] = {0, 0, 0};
  std::u16string fileName_;
  int32_t glState_ = 0;
  int32_t facesDropped_ = 0;
  CAutoCritSec objectLock_;
  CSimpleThreadBase<OGL3DSObject> loadThread_;
  std::u16string pendingFile_;
  LoadCallback loadCallback_;
};

// The start routine of the load thread.
unsigned __stdcall ModelLoadThreadStart(void* model);

// The 3DS models of a scene tree let go: the named object "object_3ds" of
// `root` and of every node below it removed (the draw state's close, before
// its GL context goes: a model of a later start is built afresh). The
// number of models removed.
int Models3DSRelease(XMLParse::CoXMLNode* root);
