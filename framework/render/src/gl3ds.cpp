// 3DS models (render/gl3ds.h) over lib3ds 1.3.
#include "render/gl3ds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lib3ds/file.h>
#include <lib3ds/io.h>
#include <lib3ds/material.h>
#include <lib3ds/matrix.h>
#include <lib3ds/mesh.h>
#include <lib3ds/node.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <mutex>

#include <objbase.h>

#include "proptree/nodepath.h"
#include "render/glstore.h"
#include "runtime/clock.h"
#include "video/imageload.h"
#include "win32/text.h"

namespace {

constexpr HRESULT kTimeout = HRESULT_FROM_WIN32(ERROR_TIMEOUT);

void Identity(render3ds::Matrix m) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) m[c][r] = c == r ? 1.0f : 0.0f;
}

void Trace(const OLECHAR* text) { OutputDebugStringW(text); }

// lib3ds reads through these callbacks over bytes in memory.
// lib3ds walks chunk lists until a chunk of id 0, trusting their sizes: a
// chunk of size 0 would be read again and again. A read reads each byte
// about once, so past a budget of reads every read gives nothing (zeros:
// the lists end) and the load fails.
struct MemoryReader {
  const uint8_t* data;
  size_t size;
  size_t pos;
  size_t reads = 0;
  size_t budget = 0;
  bool exhausted = false;
};
Lib3dsBool ReaderError(void* self) { return static_cast<MemoryReader*>(self)->exhausted ? LIB3DS_TRUE : LIB3DS_FALSE; }
long ReaderSeek(void* self, long offset, Lib3dsIoSeek origin) {
  auto* r = static_cast<MemoryReader*>(self);
  long long base = origin == LIB3DS_SEEK_SET   ? 0
                   : origin == LIB3DS_SEEK_CUR ? static_cast<long long>(r->pos)
                                               : static_cast<long long>(r->size);
  const long long at = base + offset;
  if (at < 0) return -1;
  r->pos = static_cast<size_t>(at);  // past the end as a file allows: reads give nothing
  return 0;
}
long ReaderTell(void* self) { return static_cast<long>(static_cast<MemoryReader*>(self)->pos); }
// A short read zero-fills the rest of the caller's buffer: lib3ds reads
// its numbers into buffers of its own without looking at the count.
size_t ReaderRead(void* self, void* buffer, size_t size) {
  auto* r = static_cast<MemoryReader*>(self);
  if (++r->reads > r->budget) r->exhausted = true;
  const size_t n = !r->exhausted && r->pos < r->size ? std::min(size, r->size - r->pos) : 0;
  if (n) std::memcpy(buffer, r->data + r->pos, n);
  if (n < size) std::memset(static_cast<uint8_t*>(buffer) + n, 0, size - n);
  r->pos += n;
  return n;
}

// --- the chunk check before lib3ds reads -------------------------------------------
//
// lib3ds 1.3 follows the indices of a file without checking them while it
// reads (a face's points for its normal, a material group's faces), so the
// chunks it will walk are checked on our copy of the bytes first: every
// chunk of the containers lies within its parent and is at least a header
// long, the arrays fit their chunks; a face naming a point past its mesh's
// point list gets the points 0, 0, 0 (a degenerate face, dropped after the
// read) and a face array of a mesh without points is hidden from lib3ds; a
// material group naming a face past the face list is pointed at face 0.
// A structure that does not hold is no 3DS file (E_FAIL).
constexpr uint16_t kChunkMain = 0x4D4D, kChunkLibrary = 0x3DAA, kChunkProject = 0xC23D, kChunkData = 0x3D3D,
                   kChunkNamedObject = 0x4000, kChunkTriObject = 0x4100, kChunkPoints = 0x4110,
                   kChunkPointFlags = 0x4111, kChunkFaces = 0x4120, kChunkFaceMaterial = 0x4130, kChunkTexels = 0x4140,
                   kChunkSmoothing = 0x4150, kChunkHidden = 0x41FE, kChunkKeyframes = 0xB000, kChunkNodeFirst = 0xB001,
                   kChunkNodeLast = 0xB007, kChunkNodeHeader = 0xB010, kChunkNodeId = 0xB030, kChunkNodeHidden = 0xB0FE,
                   kNoParent = 0xFFFF;

uint16_t Get16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// lib3ds 1.3 keeps the nesting of the chunks it reads in one buffer of the
// process (128 characters, two per level) that a failed read never winds
// back, and appends to it with a checked strcat: after enough failed reads
// the process aborts. Its reader nests at most 8 levels, so 7 failed reads
// are safe; after them lib3ds reads nothing more in this process (traced).
// The buffer is shared by every read, so reads take one lock.
std::mutex g_lib3dsLock;
int g_lib3dsFailures = 0;
constexpr int kLib3dsFailureLimit = 7;

struct ChunkChecker {
  std::vector<uint8_t>& b;
  int dropped = 0;

  // The chunks of [begin, end): calls fn(id, at, dataBegin, dataEnd) for
  // each; false when one does not lie whole within the range.
  template <class Fn>
  bool Each(size_t begin, size_t end, Fn&& fn) {
    size_t at = begin;
    while (at < end) {
      if (end - at < 6) return false;
      const uint16_t id = Get16(b, at);
      const uint32_t size = Get32(b, at + 2);
      if (size < 6 || size > end - at) return false;
      if (!fn(id, at, at + 6, at + size)) return false;
      at += size;
    }
    return true;
  }

  bool Container(size_t begin, size_t end, int depth) {
    if (depth > 8) return false;
    return Each(begin, end, [&](uint16_t id, size_t, size_t data, size_t dataEnd) {
      switch (id) {
        case kChunkMain:
        case kChunkLibrary:
        case kChunkProject:
        case kChunkData: return Container(data, dataEnd, depth + 1);
        case kChunkNamedObject: {
          size_t name = data;
          while (name < dataEnd && name - data < 64 && b[name] != 0) ++name;
          if (name >= dataEnd || b[name] != 0) return false;
          return Container(name + 1, dataEnd, depth + 1);
        }
        case kChunkTriObject: return TriObject(data, dataEnd);
        case kChunkKeyframes: return Keyframes(data, dataEnd);
        default: return true;
      }
    });
  }

  // The nodes: lib3ds hangs each under the node its parent id names, and
  // earlier nodes naming the new one's id under it, without looking for
  // cycles (a node that is its own parent recurses without end). A parent
  // is kept only when a node before it in the file has that id; any other
  // becomes "none" (a top-level node). A node without its id or header
  // (whose parent lib3ds would take as 0) is hidden from lib3ds.
  bool Keyframes(size_t begin, size_t end) {
    std::vector<uint16_t> seen;
    return Each(begin, end, [&](uint16_t id, size_t nodeAt, size_t data, size_t dataEnd) {
      if (id < kChunkNodeFirst || id > kChunkNodeLast) return true;
      uint16_t nodeId = kNoParent;
      size_t parentAt = 0;
      const bool ok = Each(data, dataEnd, [&](uint16_t sub, size_t, size_t d, size_t e) {
        if (sub == kChunkNodeId) {
          if (e - d < 2) return false;
          nodeId = Get16(b, d);
        } else if (sub == kChunkNodeHeader) {
          size_t name = d;
          while (name < e && name - d < 64 && b[name] != 0) ++name;
          if (name >= e || b[name] != 0 || e - (name + 1) < 6) return false;
          parentAt = name + 1 + 4;
        }
        return true;
      });
      if (!ok) return false;
      bool hasId = false;
      Each(data, dataEnd, [&](uint16_t sub, size_t, size_t, size_t) {
        hasId = hasId || sub == kChunkNodeId;
        return true;
      });
      if (!hasId || !parentAt) {
        Put16(b, nodeAt, kChunkNodeHidden);
        return true;
      }
      {
        const uint16_t parent = Get16(b, parentAt);
        if (parent != kNoParent && std::find(seen.begin(), seen.end(), parent) == seen.end())
          Put16(b, parentAt, kNoParent);
      }
      seen.push_back(nodeId);
      return true;
    });
  }

  bool TriObject(size_t begin, size_t end) {
    // The points lib3ds holds when it reads each face array, and at the end.
    uint32_t points = 0;
    std::vector<std::pair<size_t, uint32_t>> faceArrays;
    const bool ok = Each(begin, end, [&](uint16_t id, size_t at, size_t data, size_t dataEnd) {
      const size_t length = dataEnd - data;
      if (id == kChunkPoints || id == kChunkPointFlags || id == kChunkTexels || id == kChunkFaces) {
        if (length < 2) return false;
        const size_t n = Get16(b, data);
        const size_t unit = id == kChunkPoints ? 12 : id == kChunkPointFlags ? 2 : 8;
        if (2 + n * unit > length) return false;
        if (id == kChunkPoints) points = static_cast<uint32_t>(n);
        if (id == kChunkFaces) faceArrays.emplace_back(at, points);
      }
      return true;
    });
    if (!ok) return false;
    for (const auto& [at, pointsThen] : faceArrays) {
      const uint32_t limit = std::min(pointsThen, points);
      const size_t data = at + 6, dataEnd = at + Get32(b, at + 2);
      const size_t faces = Get16(b, data);
      if (limit == 0) {
        if (faces > 0) Put16(b, at, kChunkHidden);
        dropped += static_cast<int>(faces);
        continue;
      }
      for (size_t f = 0; f < faces; ++f) {
        const size_t face = data + 2 + f * 8;
        if (Get16(b, face) < limit && Get16(b, face + 2) < limit && Get16(b, face + 4) < limit) continue;
        Put16(b, face, 0);
        Put16(b, face + 2, 0);
        Put16(b, face + 4, 0);
        ++dropped;
      }
      // The sub-chunks after the faces: material groups and smoothing.
      const bool subOk = Each(data + 2 + faces * 8, dataEnd, [&](uint16_t id, size_t sub, size_t d, size_t e) {
        if (id == kChunkSmoothing) return faces * 4 <= e - d;
        if (id != kChunkFaceMaterial) return true;
        size_t name = d;
        while (name < e && name - d < 64 && b[name] != 0) ++name;
        if (name >= e || b[name] != 0 || e - (name + 1) < 2) return false;
        const size_t list = name + 1, n = Get16(b, list);
        if (2 + n * 2 > e - list) return false;
        if (faces == 0 && n > 0) Put16(b, sub, kChunkHidden);
        else
          for (size_t i = 0; i < n; ++i)
            if (Get16(b, list + 2 + i * 2) >= faces) Put16(b, list + 2 + i * 2, 0);
        return true;
      });
      if (!subOk) return false;
    }
    return true;
  }
};
size_t ReaderWrite(void*, const void*, size_t) { return 0; }

// The file's materials in list order.
std::vector<Lib3dsMaterial*> MaterialList(Lib3dsFile* file) {
  std::vector<Lib3dsMaterial*> list;
  for (Lib3dsMaterial* m = file->materials; m; m = m->next) list.push_back(m);
  return list;
}

// The list position of a face's material name; -1 for none.
int MaterialIndex(const std::vector<Lib3dsMaterial*>& list, const char* name) {
  for (size_t i = 0; i < list.size(); ++i)
    if (std::strncmp(list[i]->name, name, 64) == 0) return static_cast<int>(i);
  return -1;
}

std::u16string Text(const char* bytes, size_t limit) {
  return caldre::Utf8ToUtf16(std::string(bytes, strnlen(bytes, limit)));
}

// A texture name's last segment in the model's folder; empty when none.
std::u16string TexturePath(const std::u16string& folder, const std::u16string& name) {
  const size_t cut = name.find_last_of(u"/\\");
  const std::u16string last = cut == std::u16string::npos ? name : name.substr(cut + 1);
  if (last.empty() || last == u"." || last == u".." || last.find(u'\0') != std::u16string::npos ||
      last.find(u':') != std::u16string::npos)
    return {};
  std::u16string path = folder;
  if (!path.empty() && path.back() != u'/') path += u'/';
  return path + last;
}

}  // namespace

// --- Texture3DS ---------------------------------------------------------------------

Texture3DS::~Texture3DS() { image.AutoObjRelease(); }

HRESULT Texture3DS::Init_GL() {
  if (!image.AutoObjIsNull()) return S_FALSE;
  auto* made = new (std::nothrow) GLImage();
  if (!made) return E_OUTOFMEMORY;
  image.AutoObjAssign(made);
  if (SUCCEEDED(made->Init(&picture, pixels.Data(), GL_LINEAR, nullptr))) pixels.Free();
  made->SetWrap(GL_REPEAT, nullptr);
  return S_OK;
}

// --- OGL3DSMeshPart ------------------------------------------------------------------

OGL3DSMeshPart::~OGL3DSMeshPart() {
  Close();
  Reset();
}

void OGL3DSMeshPart::Reset() {
  triangles = 0;
  vertices.clear();
  normals.clear();
  texCoords.clear();
  texture.AutoObjRelease();
  textureName.clear();
  textureKey.clear();
  materialTexture.clear();
  twoSided = 0;
  for (int i = 0; i < 4; ++i) {
    ambient[i] = diffuse[i] = i == 3 ? 1.0f : 0.7f;
    specular[i] = 1.0f;
  }
  shininess = 0.5f;
  opacity = 1.0f;
}

void OGL3DSMeshPart::SetTextureKey(const std::u16string& name) {
  textureKey = name;
  std::replace(textureKey.begin(), textureKey.end(), u' ', u'_');
}

HRESULT OGL3DSMeshPart::SetGeometry(const Lib3dsMesh* mesh, const float* faceNormals, int32_t count, int32_t first,
                                    bool initGL) {
  if (!mesh || !faceNormals || count <= 0) return E_INVALIDARG;
  normals.assign(faceNormals + static_cast<size_t>(first) * 9, faceNormals + static_cast<size_t>(first + count) * 9);
  vertices.resize(static_cast<size_t>(count) * 9);
  const bool texels = mesh->texels > 0 && mesh->texelL;
  texCoords.resize(texels ? static_cast<size_t>(count) * 6 : 0);
  for (int32_t f = 0; f < count; ++f) {
    const Lib3dsFace& face = mesh->faceL[first + f];
    for (int k = 0; k < 3; ++k) {
      std::memcpy(&vertices[(static_cast<size_t>(f) * 3 + k) * 3], mesh->pointL[face.points[k]].pos, 12);
      if (texels) std::memcpy(&texCoords[(static_cast<size_t>(f) * 3 + k) * 2], mesh->texelL[face.points[k]], 8);
    }
  }
  triangles = count;
  return initGL ? Init_GL() : S_OK;
}

HRESULT OGL3DSMeshPart::Init_GL() {
  if (triangles < 1) return HRESULT_FROM_WIN32(ERROR_EMPTY);
  if (vertexBuffer.IsValid()) return S_FALSE;
  if (!vertices.empty() || !normals.empty()) {
    HRESULT hr = normalBuffer.CreateStatic(static_cast<uint32_t>(normals.size() * 4), normals.data());
    if (FAILED(hr)) return hr;
    hr = vertexBuffer.CreateStatic(static_cast<uint32_t>(vertices.size() * 4), vertices.data());
    if (FAILED(hr)) return hr;
  }
  if (!texCoords.empty()) {
    const HRESULT hr = texCoordBuffer.CreateStatic(static_cast<uint32_t>(texCoords.size() * 4), texCoords.data());
    if (FAILED(hr)) return hr;
  }
  OLECHAR text[96];
  ::swprintf(text, 96, u"OGL3DSMeshPart::Init_GL(Vertices:%d, Texel:%ls)\n", triangles,
             texCoords.empty() ? u"NO" : u"YES");
  Trace(text);
  std::vector<float>().swap(vertices);
  std::vector<float>().swap(normals);
  std::vector<float>().swap(texCoords);
  return S_OK;
}

void OGL3DSMeshPart::Close() {
  GlBufferDelete(vertexBuffer);
  GlBufferDelete(normalBuffer);
  GlBufferDelete(texCoordBuffer);
  texture.AutoObjRelease();
  if (vertices.empty()) triangles = 0;
}

void OGL3DSMeshPart::Draw(GLImageStore* store, double alphaIn, XMLParse::CoXMLNode* element) {
  if (triangles < 1 || !vertexBuffer.IsValid()) return;
  glDisable(GL_CULL_FACE);
  const float o = opacity;
  const float alpha = alphaIn >= 0 ? static_cast<float>(alphaIn) * o : o;
  const bool blend = alphaIn >= 0 || o != 1.0f;
  float a[4], d[4], s[4];
  for (int i = 0; i < 3; ++i) {
    a[i] = ambient[i];
    d[i] = diffuse[i];
    s[i] = specular[i];
  }
  a[3] = d[3] = s[3] = blend ? alpha : 1.0f;
  glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT, a);
  glMaterialfv(GL_FRONT_AND_BACK, GL_DIFFUSE, d);
  glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, s);
  glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, std::min(std::pow(2.0f, 10.0f * shininess), 128.0f));
  glEnableClientState(GL_VERTEX_ARRAY);
  glEnableClientState(GL_NORMAL_ARRAY);
  if (blend) {
    glColor4f(1, 1, 1, alpha);
    glEnable(GL_BLEND);
    GlBlendPremultipliedSet();
  } else {
    glDisable(GL_BLEND);
  }
  normalBuffer.BindArray(true);
  glNormalPointer(GL_FLOAT, 0, nullptr);
  vertexBuffer.BindArray(true);
  glVertexPointer(3, GL_FLOAT, 0, nullptr);
  // A texture the scene names for this material, else the part's own.
  GLTexArray* named = nullptr;
  if (store && element && !materialTexture.empty()) {
    const std::u16string value = XMLParse::NodeAttributeStringGet(element, materialTexture.c_str());
    if (!value.empty()) named = store->ImageTexFind(0, value.c_str(), -1);
  }
  CComPtr<GLTexArray> own;
  own.Attach(texture.AutoObjAddRefGet());
  GLTexArray* tex = named ? named : (own && own->IsValid() ? own.p : nullptr);
  if (tex && texCoordBuffer.IsValid()) {
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, tex->GetTexture());
    texCoordBuffer.BindArray(true);
    glTexCoordPointer(2, GL_FLOAT, 0, nullptr);
  } else {
    tex = nullptr;
  }
  glDrawArrays(GL_TRIANGLES, 0, triangles * 3);
  if (tex) {
    glBindTexture(GL_TEXTURE_2D, 0);
    glDisable(GL_TEXTURE_2D);
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
  }
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glDisableClientState(GL_NORMAL_ARRAY);
  glDisableClientState(GL_VERTEX_ARRAY);
  if (blend) glDisable(GL_BLEND);
}

// --- OGL3DSMesh ----------------------------------------------------------------------

OGL3DSMesh::OGL3DSMesh() { Identity(matrix); }

OGL3DSMesh::~OGL3DSMesh() { ReleaseGL(); }

void OGL3DSMesh::Close() {
  for (auto& p : parts)
    if (OGL3DSMeshPart* part = p.AutoObjPtr()) part->Close();
}

void OGL3DSMesh::ReleaseGL() {
  Close();
  parts.clear();
}

HRESULT OGL3DSMesh::Build(Lib3dsFile* file, Lib3dsMesh* m, TextureMap3DS* textures, bool initGL) {
  if (!m || !file) return E_POINTER;
  std::memcpy(matrix, m->matrix, sizeof matrix);
  lib3ds_matrix_inv(matrix);
  parts.clear();
  if (m->faces == 0) return S_OK;
  std::vector<float> faceNormals(static_cast<size_t>(m->faces) * 9);
  lib3ds_mesh_calculate_normals(m, reinterpret_cast<Lib3dsVector*>(faceNormals.data()));
  const std::vector<Lib3dsMaterial*> materials = MaterialList(file);
  CAutoObj<OGL3DSMeshPart> open;
  int current = -1, last = -2;
  int32_t begin = 0;
  auto finish = [&](int32_t end) -> HRESULT {
    if (open.AutoObjIsNull()) return S_OK;
    const HRESULT hr = open->SetGeometry(m, faceNormals.data(), end - begin, begin, initGL);
    if (FAILED(hr)) return hr;
    parts.push_back(open);
    open.AutoObjRelease();
    return S_OK;
  };
  for (int32_t f = 0; f < static_cast<int32_t>(m->faces); ++f) {
    const int index = MaterialIndex(materials, m->faceL[f].material);
    if (index >= 0) current = index;
    if (current == last && !open.AutoObjIsNull()) continue;
    if (const HRESULT hr = finish(f); FAILED(hr)) return hr;
    auto* part = new (std::nothrow) OGL3DSMeshPart();
    if (!part) return E_OUTOFMEMORY;
    open.AutoObjAssign(part);
    begin = f;
    last = current;
    if (current < 0) continue;
    const Lib3dsMaterial* mat = materials[static_cast<size_t>(current)];
    part->twoSided = mat->two_sided ? 1 : 0;
    for (int i = 0; i < 3; ++i) {
      part->ambient[i] = mat->ambient[i];
      part->diffuse[i] = mat->diffuse[i];
      part->specular[i] = mat->specular[i];
    }
    if (mat->shininess < 1.0f) part->shininess = mat->shininess;
    part->opacity = 1.0f - mat->transparency;
    const std::u16string name = Text(mat->texture1_map.name, sizeof mat->texture1_map.name);
    part->materialTexture = name;
    if (name.empty()) continue;
    if (initGL && textures) {
      auto found = textures->find(name);
      if (found != textures->end() && SUCCEEDED(found->second->Init_GL())) {
        part->texture.AutoObjAssign(found->second->image.AutoObjPtr());
        part->SetTextureKey(name);
      }
    } else {
      part->textureName = name;
    }
  }
  return finish(static_cast<int32_t>(m->faces));
}

HRESULT OGL3DSMesh::Init_GL(TextureMap3DS* textures, const std::function<LONGLONG()>& overrun) {
  auto over = [&] { return overrun && overrun() >= 0; };
  HRESULT result = S_FALSE;
  for (auto& holder : parts) {
    OGL3DSMeshPart* part = holder.AutoObjPtr();
    if (!part) continue;
    if (!part->textureName.empty() && textures) {
      auto found = textures->find(part->textureName);
      if (found != textures->end() && SUCCEEDED(found->second->Init_GL())) {
        part->texture.AutoObjAssign(found->second->image.AutoObjPtr());
        part->SetTextureKey(part->textureName);
        part->textureName.clear();
      }
    }
    if (over()) return kTimeout;
    CComPtr<GLTexArray> tex;
    tex.Attach(part->texture.AutoObjAddRefGet());
    if (tex && tex->IsValid() && tex->GetFilter() != GL_LINEAR_MIPMAP_LINEAR) tex->SetFilter(GL_LINEAR_MIPMAP_LINEAR);
    if (over()) return kTimeout;
    result = part->Init_GL();
    if (FAILED(result)) return result;
    if (over()) return kTimeout;
  }
  return result;
}

void OGL3DSMesh::Draw(GLImageStore* store, double opacity, XMLParse::CoXMLNode* element) {
  glMultMatrixf(&matrix[0][0]);
  for (auto& p : parts)
    if (OGL3DSMeshPart* part = p.AutoObjPtr()) part->Draw(store, opacity, element);
}

// --- OGL3DSNode ----------------------------------------------------------------------

OGL3DSNode::OGL3DSNode() { Identity(matrix); }

OGL3DSNode::~OGL3DSNode() {
  Reset();
  mesh.AutoObjRelease();
}

void OGL3DSNode::Close() {
  CComPtr<OGL3DSMesh> m;
  m.Attach(mesh.AutoObjAddRefGet());
  if (m) m->ReleaseGL();
}

void OGL3DSNode::Reset() {
  Close();
  Identity(matrix);
  pivot[0] = pivot[1] = pivot[2] = 0;
}

void OGL3DSNode::Draw(GLImageStore* store, double opacity, XMLParse::CoXMLNode* element) {
  CComPtr<OGL3DSMesh> m;
  m.Attach(mesh.AutoObjAddRefGet());
  if (!m) return;
  glPushMatrix();
  glMultMatrixf(&matrix[0][0]);
  glTranslatef(-pivot[0], -pivot[1], -pivot[2]);
  m->Draw(store, opacity, element);
  glPopMatrix();
}

// --- OGL3DSObject --------------------------------------------------------------------

OGL3DSObject::OGL3DSObject() = default;

OGL3DSObject::~OGL3DSObject() {
  LoadWait();
  Clear();
}

void OGL3DSObject::ClearLocked() {
  meshes_.clear();
  materialTextures_.clear();
  nodes_.clear();
  glState_ = 0;
  facesDropped_ = 0;
  boxSize_[0] = boxSize_[1] = boxSize_[2] = 1;
  boxCentre_[0] = boxCentre_[1] = boxCentre_[2] = 0;
  fileName_.clear();
}

void OGL3DSObject::Clear() {
  CritSecGuard g(objectLock_.Section());
  ClearLocked();
}

HRESULT OGL3DSObject::Load(const std::u16string& path, bool initGL) {
  CritSecGuard g(objectLock_.Section());
  if (!path.empty() && path == fileName_) return initGL && glState_ < 1 ? Init_GL(0) : S_FALSE;
  ClearLocked();
  std::string local;
  if (path.empty() || path.find(u'\0') != std::u16string::npos || !caldre::Utf16ToUtf8Strict(path, local))
    return E_FAIL;
  const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return E_FAIL;
  struct stat st {};
  std::vector<uint8_t> bytes;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  if (!ok) return E_FAIL;
  const size_t slash = path.find_last_of(u'/');
  const HRESULT hr =
      LoadMemory(bytes.data(), bytes.size(), slash == std::u16string::npos ? u"." : path.substr(0, slash), initGL);
  if (SUCCEEDED(hr)) fileName_ = path;
  return hr;
}

HRESULT OGL3DSObject::LoadMemory(const void* data, size_t size, const std::u16string& folder, bool initGL) {
  CritSecGuard g(objectLock_.Section());
  ClearLocked();
  if (!data || size < 6) return E_FAIL;
  std::vector<uint8_t> bytes(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  ChunkChecker check{bytes};
  const uint16_t top = Get16(bytes, 0);
  const uint32_t topSize = Get32(bytes, 2);
  if ((top != kChunkMain && top != kChunkLibrary && top != kChunkProject) || topSize < 6 || topSize > size ||
      !check.Container(0, topSize, 0))
    return E_FAIL;
  facesDropped_ = check.dropped;
  MemoryReader reader{bytes.data(), bytes.size(), 0};
  reader.budget = bytes.size() * 4 + 65536;
  Lib3dsFile* file = lib3ds_file_new();
  if (!file) return E_OUTOFMEMORY;
  bool read = false;
  {
    std::lock_guard<std::mutex> lib3ds(g_lib3dsLock);
    if (g_lib3dsFailures >= kLib3dsFailureLimit) {
      Trace(u"OGL3DSObject::Load: the 3DS reader is off after repeated unreadable files\n");
      lib3ds_file_free(file);
      return E_FAIL;
    }
    Lib3dsIo* io = lib3ds_io_new(&reader, ReaderError, ReaderSeek, ReaderTell, ReaderRead, ReaderWrite);
    read = io && lib3ds_file_read(file, io) && !reader.exhausted;
    if (io) lib3ds_io_free(io);
    if (!read) ++g_lib3dsFailures;
  }
  HRESULT hr = read ? LoadFile(file, folder, initGL) : E_FAIL;
  lib3ds_file_free(file);
  if (FAILED(hr)) ClearLocked();
  return hr;
}

HRESULT OGL3DSObject::LoadFile(Lib3dsFile* file, const std::u16string& folder, bool initGL) {
  // Faces past their mesh's point or texel list are dropped first: every
  // step below (normals, bounds, geometry) reads the points they name.
  for (Lib3dsMesh* m = file->meshes; m; m = m->next) {
    if (!m->faceL) m->faces = 0;
    const bool texels = m->texels > 0 && m->texelL;
    Lib3dsDword kept = 0;
    for (Lib3dsDword f = 0; f < m->faces; ++f) {
      const Lib3dsFace& face = m->faceL[f];
      bool valid = m->pointL != nullptr;
      for (int k = 0; k < 3 && valid; ++k)
        valid = face.points[k] < m->points && (!texels || face.points[k] < m->texels);
      if (!valid) {
        ++facesDropped_;
        continue;
      }
      // The faces the chunk check emptied (counted there), and any other
      // face of one point: nothing to draw.
      if (face.points[0] == face.points[1] && face.points[1] == face.points[2]) continue;
      if (kept != f) m->faceL[kept] = face;
      ++kept;
    }
    m->faces = kept;
  }
  if (facesDropped_ > 0) {
    OLECHAR text[96];
    ::swprintf(text, 96, u"OGL3DSObject::Load: %d faces past their point or texel list dropped\n", facesDropped_);
    Trace(text);
  }
  lib3ds_file_eval(file, 1.0f);
  Lib3dsVector bmin, bmax;
  lib3ds_file_bounding_box_of_nodes(file, LIB3DS_TRUE, LIB3DS_FALSE, LIB3DS_FALSE, bmin, bmax);
  if (bmax[0] >= bmin[0] && bmax[1] >= bmin[1] && bmax[2] >= bmin[2]) {
    for (int i = 0; i < 3; ++i) {
      boxSize_[i] = bmax[i] - bmin[i];
      boxCentre_[i] = (bmin[i] + bmax[i]) / 2;
    }
  }
  HRESULT hr = LoadTextures(file, folder, initGL);
  if (SUCCEEDED(hr)) hr = LoadMeshes(file, initGL);
  for (Lib3dsNode* n = file->nodes; n && SUCCEEDED(hr); n = n->next) hr = LoadNode(n);
  if (FAILED(hr)) return hr;
  glState_ = initGL ? 1 : 0;
  return S_OK;
}

HRESULT OGL3DSObject::LoadTextures(Lib3dsFile* file, const std::u16string& folder, bool initGL) {
  for (Lib3dsMaterial* mat = file->materials; mat; mat = mat->next) {
    const std::u16string name = Text(mat->texture1_map.name, sizeof mat->texture1_map.name);
    if (name.empty() || materialTextures_.count(name)) continue;
    auto* texture = new (std::nothrow) Texture3DS();
    if (!texture) return E_OUTOFMEMORY;
    CAutoObj<Texture3DS> holder(texture);
    const std::u16string path = TexturePath(folder, name);
    if (path.empty() ||
        FAILED(video::LoadImageFirstFrame(path.c_str(), nullptr, true, texture->pixels, &texture->picture)))
      continue;
    texture->path = path;
    if (initGL && FAILED(texture->Init_GL())) continue;
    materialTextures_.emplace(name, holder);
  }
  return S_OK;
}

HRESULT OGL3DSObject::LoadMeshes(Lib3dsFile* file, bool initGL) {
  for (Lib3dsMesh* m = file->meshes; m; m = m->next) {
    auto* mesh = new (std::nothrow) OGL3DSMesh();
    if (!mesh) return E_OUTOFMEMORY;
    CAutoObj<OGL3DSMesh> holder(mesh);
    if (FAILED(mesh->Build(file, m, &materialTextures_, initGL))) continue;
    meshes_.emplace(Text(m->name, sizeof m->name), holder);
  }
  return S_OK;
}

HRESULT OGL3DSObject::LoadNode(Lib3dsNode* node) {
  if (node->type == LIB3DS_OBJECT_NODE && std::strncmp(node->name, "$$$DUMMY", 64) != 0) {
    auto* made = new (std::nothrow) OGL3DSNode();
    if (!made) return E_OUTOFMEMORY;
    CAutoObj<OGL3DSNode> holder(made);
    auto found = meshes_.find(Text(node->data.object.morph, sizeof node->data.object.morph));
    if (found == meshes_.end()) found = meshes_.find(Text(node->name, sizeof node->name));
    if (found == meshes_.end()) return E_FAIL;
    made->mesh = found->second;
    std::memcpy(made->matrix, node->matrix, sizeof made->matrix);
    std::memcpy(made->pivot, node->data.object.pivot, sizeof made->pivot);
    nodes_.push_back(holder);
  }
  for (Lib3dsNode* child = node->childs; child; child = child->next)
    if (LoadNode(child) == E_OUTOFMEMORY) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT OGL3DSObject::Init_GL(LONGLONG budget, const OverrunClock* clock) {
  CritSecGuard g(objectLock_.Section());
  KClock own;
  own.Reset(-budget);
  const OverrunClock overrun = budget <= 0       ? OverrunClock()
                               : clock && *clock ? *clock
                                                 : OverrunClock([&own] { return own.TimeGet(); });
  if (budget > 0 && glState_ < 0) {
    ++glState_;
    return kTimeout;
  }
  for (auto& [name, holder] : meshes_) {
    OGL3DSMesh* mesh = holder.AutoObjPtr();
    if (!mesh) continue;
    const HRESULT hr = mesh->Init_GL(&materialTextures_, overrun);
    if (hr == kTimeout) {
      const double over = static_cast<double>(overrun()) / static_cast<double>(budget);
      glState_ = -3 * static_cast<int32_t>(over < 0 ? over - 0.5 : over + 0.5);
      return kTimeout;
    }
    if (FAILED(hr)) return hr;
  }
  if (!meshes_.empty()) glState_ = 1;
  return S_OK;
}

HRESULT OGL3DSObject::LoadAsync(const std::u16string& path, bool force, LoadCallback callback) {
  if (!TryEnterCriticalSection(&objectLock_.Section())) return HRESULT_FROM_WIN32(ERROR_BUSY);
  HRESULT hr = S_FALSE;
  if (!pendingFile_.empty()) {
    hr = HRESULT_FROM_WIN32(ERROR_BUSY);  // started, not yet in the section
  } else if (path != fileName_ && (force || fileName_.empty())) {
    // A thread that finished its load has left the section; reap it.
    loadThread_.ThreadStop(INFINITE, false, false);
    loadCallback_ = std::move(callback);
    pendingFile_ = path;
    hr = loadThread_.ThreadStart(this, &ModelLoadThreadStart);
    if (FAILED(hr)) pendingFile_.clear();
  }
  LeaveCriticalSection(&objectLock_.Section());
  return hr;
}

DWORD OGL3DSObject::ModelLoadThread() {
  const HRESULT apartment = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    CritSecGuard g(objectLock_.Section());
    Load(pendingFile_, false);
    if (loadCallback_) loadCallback_(u"KComposer", u"3DSLoadDone", pendingFile_.c_str());
    pendingFile_.clear();
  }
  if (SUCCEEDED(apartment)) CoUninitialize();
  return 0;
}

unsigned __stdcall ModelLoadThreadStart(void* model) {
  return static_cast<unsigned>(static_cast<OGL3DSObject*>(model)->ModelLoadThread());
}

void OGL3DSObject::LoadWait() { loadThread_.ThreadStop(INFINITE, false, false); }

HRESULT OGL3DSObject::Draw(GLImageStore* store, double opacity, XMLParse::CoXMLNode* element,
                           XMLParse::CoXMLNode* props) {
  if (!TryEnterCriticalSection(&objectLock_.Section())) return S_FALSE;
  const double ms = props ? XMLParse::NodeAttributeDoubleGet(props, u"opengl.3ds_max_init_time_msec", 10.0) : 10.0;
  const double scaled = (std::isfinite(ms) ? ms : 10.0) * 10000.0;
  const LONGLONG budget = static_cast<LONGLONG>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
  if (glState_ <= 0) {
    const HRESULT hr = Init_GL(budget);
    if (FAILED(hr)) {
      LeaveCriticalSection(&objectLock_.Section());
      return hr;
    }
  }
  glPushMatrix();
  glRotatef(-90.0f, 1.0f, 0.0f, 0.0f);
  double f = props ? XMLParse::NodeAttributeDoubleGet(props, u"opengl.3ds_scale_factor", 0.0) : 0.0;
  if (!std::isfinite(f) || f <= 0) f = std::max({boxSize_[0], boxSize_[1], boxSize_[2]});
  if (f > 0) {
    const float s = static_cast<float>(2.0 / f);
    glScalef(s, s, s);
    if (!(props && XMLParse::NodeAttributeBoolGet(props, u"opengl.3ds_native_pos", false)))
      glTranslatef(-boxCentre_[0], -boxCentre_[1], -boxCentre_[2]);
  }
  if (nodes_.empty()) {
    for (auto& [name, mesh] : meshes_)
      if (OGL3DSMesh* m = mesh.AutoObjPtr()) {
        glPushMatrix();
        m->Draw(store, opacity, element);
        glPopMatrix();
      }
  } else {
    for (auto& node : nodes_)
      if (OGL3DSNode* n = node.AutoObjPtr()) n->Draw(store, opacity, element);
  }
  glPopMatrix();
  LeaveCriticalSection(&objectLock_.Section());
  return S_OK;
}

int Models3DSRelease(XMLParse::CoXMLNode* root) {
  if (!root) return 0;
  // Depth first without recursion: a client's scene tree may be deep.
  int removed = root->ObjectsMapRemove(u"object_3ds") ? 1 : 0;
  std::vector<XMLParse::XMLNodePtr> pending = root->NodeChildrenGet();
  while (!pending.empty()) {
    XMLParse::XMLNodePtr node = std::move(pending.back());
    pending.pop_back();
    if (!node) continue;
    if (node->ObjectsMapRemove(u"object_3ds")) ++removed;
    for (XMLParse::XMLNodePtr& child : node->NodeChildrenGet()) pending.push_back(std::move(child));
  }
  return removed;
}
