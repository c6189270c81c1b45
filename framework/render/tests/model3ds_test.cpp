// 3DS models: fixtures written by lib3ds itself (material runs, a
// "$$$DUMMY" node, a face past its point list, a texture), loaded without
// and with GL, the time budget of the GL work on a scripted clock, the
// asynchronous load, and a textured model drawn on llvmpipe.
#include "render/gl3ds.h"

#include <gtest/gtest.h>

#include <lib3ds/file.h>
#include <lib3ds/material.h>
#include <lib3ds/mesh.h>
#include <lib3ds/node.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <proptree/nodepath.h>
#include <render/glstore.h>
#include <win32/text.h>

#include "glfixture.h"
#include "testsupport.h"

namespace {

using caldre::render::test::GLTest;
using caldre::render::test::Pixel;
using caldre::render::test::PixelAt;
using caldre::render::test::ReadBGRA;

std::u16string U(const std::string& s) { return caldre::Utf8ToUtf16(s); }

Lib3dsMaterial* Material(Lib3dsFile* f, const char* name, float r, float g, float b, const char* texture = nullptr) {
  Lib3dsMaterial* m = lib3ds_material_new();
  std::strncpy(m->name, name, 63);
  m->diffuse[0] = r;
  m->diffuse[1] = g;
  m->diffuse[2] = b;
  m->shininess = 0.25f;
  m->transparency = 0.5f;
  if (texture) std::strncpy(m->texture1_map.name, texture, 63);
  lib3ds_file_insert_material(f, m);
  return m;
}

// A flat mesh in the model's x-z plane (y = 0: facing the viewer once the
// drawing turns z up into y), `quads` unit squares side by side, two
// faces each, materials by face from `materials` (cycled).
Lib3dsMesh* Mesh(Lib3dsFile* f, const char* name, int quads, const std::vector<const char*>& materials) {
  Lib3dsMesh* m = lib3ds_mesh_new(name);
  const int points = 2 * (quads + 1);
  lib3ds_mesh_new_point_list(m, points);
  lib3ds_mesh_new_texel_list(m, points);
  for (int i = 0; i <= quads; ++i) {
    for (int up = 0; up < 2; ++up) {
      Lib3dsPoint& p = m->pointL[2 * i + up];
      p.pos[0] = static_cast<float>(i);
      p.pos[1] = 0;
      p.pos[2] = static_cast<float>(up);
      m->texelL[2 * i + up][0] = static_cast<float>(i) / quads;
      m->texelL[2 * i + up][1] = static_cast<float>(up);
    }
  }
  lib3ds_mesh_new_face_list(m, quads * 2);
  for (int q = 0; q < quads; ++q) {
    const Lib3dsWord a = 2 * q, b = 2 * q + 2, c = 2 * q + 3, d = 2 * q + 1;
    Lib3dsFace* f0 = &m->faceL[2 * q];
    Lib3dsFace* f1 = &m->faceL[2 * q + 1];
    f0->points[0] = a, f0->points[1] = b, f0->points[2] = c;
    f1->points[0] = a, f1->points[1] = c, f1->points[2] = d;
    std::strncpy(f0->material, materials[(2 * q) % materials.size()], 63);
    std::strncpy(f1->material, materials[(2 * q + 1) % materials.size()], 63);
  }
  lib3ds_file_insert_mesh(f, m);
  return m;
}

Lib3dsNode* Node(Lib3dsFile* f, const char* name, int id, int parent) {
  Lib3dsNode* n = lib3ds_node_new_object();
  std::strncpy(n->name, name, 63);
  n->node_id = static_cast<Lib3dsWord>(id);
  n->parent_id = static_cast<Lib3dsWord>(parent);
  lib3ds_file_insert_node(f, n);
  return n;
}

std::string Save(Lib3dsFile* f, const std::string& path) {
  EXPECT_TRUE(lib3ds_file_save(f, path.c_str()));
  lib3ds_file_free(f);
  return path;
}

// A 32-bit bottom-up BMP of 2 x 2 pixels: bottom row b0 b1, top row t0 t1
// (BGRA each).
void WriteBmp(const std::string& path, const std::vector<Pixel>& pixels) {
  std::vector<uint8_t> b(54, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  b[0] = 'B', b[1] = 'M';
  put32(2, 54 + 16);
  put32(10, 54);
  put32(14, 40);
  put32(18, 2);
  put32(22, 2);
  b[26] = 1, b[28] = 32;
  put32(34, 16);
  for (const Pixel& p : pixels) b.insert(b.end(), p.begin(), p.end());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

const std::vector<Pixel> kTexels = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};

// The structural fixture: materials A, A, B, A, then a face naming no
// material (continues B... A), a "$$$DUMMY" node holding the instance.
std::string StructureModel(const std::string& dir) {
  Lib3dsFile* f = lib3ds_file_new();
  Material(f, "A", 1, 0, 0, "../../elsewhere/wood grain.bmp");
  Material(f, "B", 0, 0, 1);
  Lib3dsMesh* m = Mesh(f, "strip", 3, {"A", "A", "B", "A", "nothing", "B"});
  m->faceL[5].points[2] = 99;  // past the point list
  Node(f, "$$$DUMMY", 0, 0xFFFF);
  Lib3dsNode* inst = Node(f, "strip", 1, 0);
  inst->data.object.pivot[0] = 0.5f;
  return Save(f, dir + "/strip.3ds");
}

TEST(Model3DS, LoadsTheFileAsWritten) {
  const std::string dir = caldre::test::MakeTempDir("m3ds");
  WriteBmp(dir + "/wood grain.bmp", kTexels);
  const std::u16string path = U(StructureModel(dir));
  CComPtr<OGL3DSObject> model(new OGL3DSObject());
  ASSERT_EQ(model->Load(path, false), S_OK);
  EXPECT_EQ(model->GlStateGet(), 0);
  EXPECT_EQ(model->FacesDroppedGet(), 1);
  ASSERT_EQ(model->Meshes().size(), 1u);
  OGL3DSMesh* mesh = model->Meshes().begin()->second.AutoObjPtr();
  // A, A | B | A, (no material: still A) | the dropped face.
  struct Want {
    int triangles;
    float red, blue;
    const char16_t* textureName;
  } want[] = {
      {2, 1, 0, u"../../elsewhere/wood grain.bmp"}, {1, 0, 1, u""}, {2, 1, 0, u"../../elsewhere/wood grain.bmp"}};
  ASSERT_EQ(mesh->parts.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    OGL3DSMeshPart* p = mesh->parts[i].AutoObjPtr();
    EXPECT_EQ(p->triangles, want[i].triangles);
    EXPECT_FLOAT_EQ(p->diffuse[0], want[i].red);
    EXPECT_FLOAT_EQ(p->diffuse[2], want[i].blue);
    EXPECT_FLOAT_EQ(p->diffuse[3], 1.0f);
    EXPECT_FLOAT_EQ(p->shininess, 0.25f);
    EXPECT_FLOAT_EQ(p->opacity, 0.5f);
    EXPECT_EQ(p->textureName, want[i].textureName);
    EXPECT_EQ(p->vertices.size(), static_cast<size_t>(want[i].triangles) * 9);
    EXPECT_EQ(p->texCoords.size(), static_cast<size_t>(want[i].triangles) * 6);
  }
  // The dummy made no node; its child did, with its pivot.
  ASSERT_EQ(model->Nodes().size(), 1u);
  EXPECT_FLOAT_EQ(model->Nodes()[0]->pivot[0], 0.5f);
  EXPECT_EQ(model->Nodes()[0]->mesh.AutoObjPtr(), mesh);
  // The nodes' box: 3 x 0 x 1 around (1.5, 0, 0.5), moved by the pivot.
  EXPECT_FLOAT_EQ(model->BoxSizeGet()[0], 3.0f);
  EXPECT_FLOAT_EQ(model->BoxSizeGet()[2], 1.0f);
  EXPECT_FLOAT_EQ(model->BoxCentreGet()[0], 1.0f);
  EXPECT_FLOAT_EQ(model->BoxCentreGet()[2], 0.5f);
  // The texture's last segment was found in the model's folder.
  ASSERT_EQ(model->Textures().size(), 1u);
  EXPECT_EQ(model->Textures().begin()->second->path, U(dir + "/wood grain.bmp"));
  EXPECT_EQ(model->Load(path, false), S_FALSE);  // the same file again
}

TEST(Model3DS, BadFilesLeaveTheModelEmpty) {
  const std::string dir = caldre::test::MakeTempDir("m3dsbad");
  const std::u16string good = U(StructureModel(dir));
  std::ifstream in(caldre::Utf16ToUtf8(good), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A top-level instance without its mesh fails the load.
  Lib3dsFile* orphan = lib3ds_file_new();
  Node(orphan, "ghost", 0, 0xFFFF);
  const std::string orphanPath = Save(orphan, dir + "/orphan.3ds");
  struct Case {
    const char* name;
    std::u16string path;
  } cases[] = {
      {"missing", U(dir + "/none.3ds")},
      {"a folder", U(dir)},
      {"an instance without its mesh", U(orphanPath)},
  };
  CComPtr<OGL3DSObject> model(new OGL3DSObject());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(model->Load(good, false), S_OK);
    EXPECT_EQ(model->Load(c.path, false), E_FAIL);
    EXPECT_TRUE(model->Meshes().empty());
    EXPECT_TRUE(model->Nodes().empty());
    EXPECT_FLOAT_EQ(model->BoxSizeGet()[0], 1.0f);
  }
  const std::string notModel = "not a model at all";
  EXPECT_EQ(model->LoadMemory(notModel.data(), notModel.size(), U(dir), false), E_FAIL);
  // Cut anywhere, the file never reads past its bytes (the asan build checks).
  for (size_t cut : {size_t{6}, bytes.size() / 3, bytes.size() / 2, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    const std::vector<char> part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
    model->LoadMemory(part.data(), part.size(), U(dir), false);
  }
}

class Model3DSGL : public GLTest {};

TEST_F(Model3DSGL, InitGLWithinItsBudget) {
  const std::string dir = caldre::test::MakeTempDir("m3dsgl");
  // Two meshes: the slice can stop between them.
  Lib3dsFile* f = lib3ds_file_new();
  Material(f, "A", 1, 0, 0);
  Mesh(f, "one", 1, {"A"});
  Mesh(f, "two", 1, {"A"});
  const std::u16string path = U(Save(f, dir + "/two.3ds"));
  CComPtr<OGL3DSObject> model(new OGL3DSObject());
  ASSERT_EQ(model->Load(path, false), S_OK);
  const LONGLONG budget = 10 * 10000;
  // The first check already finds 25 ms over the budget: -3 x round(2.5).
  LONGLONG over = 25 * 10000;
  const OGL3DSObject::OverrunClock clock = [&] { return over; };
  EXPECT_EQ(model->Init_GL(budget, &clock), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  EXPECT_EQ(model->GlStateGet(), -9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(model->Init_GL(budget, &clock), HRESULT_FROM_WIN32(ERROR_TIMEOUT)) << i;
  EXPECT_EQ(model->GlStateGet(), 0);
  // An overrun of 4 ms refuses nothing afterwards.
  over = 4 * 10000;
  EXPECT_EQ(model->Init_GL(budget, &clock), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  EXPECT_EQ(model->GlStateGet(), 0);
  // Within the budget the rest is done; the work done before stays.
  over = -1;
  EXPECT_EQ(model->Init_GL(budget, &clock), S_OK);
  EXPECT_EQ(model->GlStateGet(), 1);
  for (auto& [name, mesh] : model->Meshes())
    for (auto& part : mesh->parts) {
      EXPECT_TRUE(part->vertexBuffer.IsValid()) << caldre::Utf16ToUtf8(name);
      EXPECT_TRUE(part->vertices.empty());
    }
  // Without a budget nothing times out; a loaded file with initGL asks for
  // the rest of the GL work.
  CComPtr<OGL3DSObject> other(new OGL3DSObject());
  ASSERT_EQ(other->Load(path, false), S_OK);
  over = 1000 * 10000;
  EXPECT_EQ(other->Init_GL(0, &clock), S_OK);
  EXPECT_EQ(other->Load(path, true), S_FALSE);
}

TEST_F(Model3DSGL, LoadedOnItsThreadThenDrawnTextured) {
  const std::string dir = caldre::test::MakeTempDir("m3dsdraw");
  WriteBmp(dir + "/quad.bmp", kTexels);
  Lib3dsFile* f = lib3ds_file_new();
  Material(f, "T", 1, 1, 1, "quad.bmp")->transparency = 0;
  Mesh(f, "quad", 1, {"T"});
  Node(f, "quad", 0, 0xFFFF);
  const std::u16string path = U(Save(f, dir + "/quad.3ds"));

  CComPtr<OGL3DSObject> model(new OGL3DSObject());
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::u16string> events;
  ASSERT_EQ(model->LoadAsync(path, false,
                             [&](const OLECHAR* channel, const OLECHAR* event, const OLECHAR* param) {
                               std::lock_guard<std::mutex> g(m);
                               events.push_back(std::u16string(channel) + u"|" + event + u"|" + param);
                               cv.notify_all();
                             }),
            S_OK);
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return !events.empty(); }));
  }
  model->LoadWait();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], u"KComposer|3DSLoadDone|" + path);
  EXPECT_EQ(model->LoadAsync(path, true, nullptr), S_FALSE);  // already loaded
  // A draw while a load holds the object draws nothing.
  EnterCriticalSection(&model->ObjectLock());
  std::thread busy([&] { EXPECT_EQ(model->Draw(nullptr, -1, nullptr, nullptr), S_FALSE); });
  busy.join();
  LeaveCriticalSection(&model->ObjectLock());

  GLFBuffer target;
  // 68 x 68: the quad spans pixels 17 to 50, a texel centre falls on a
  // pixel centre (25 and 42).
  ASSERT_EQ(target.Init(1, 68, 68, GL_NEAREST, GL_RGBA8, nullptr), S_OK);
  XMLParse::XMLNodePtr props(u"props", nullptr, nullptr);
  XMLParse::NodeAttributeStringSet(props.Get(), u"opengl.3ds_scale_factor", u"2");  // half the view
  // No budget: the first texture upload on llvmpipe takes far more than
  // the 10 ms default (the budget has its own test).
  XMLParse::NodeAttributeStringSet(props.Get(), u"opengl.3ds_max_init_time_msec", u"0");
  target.BindBuffer(true, true);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glDisable(GL_LIGHTING);
  glColor4f(1, 1, 1, 1);
  EXPECT_EQ(model->Draw(nullptr, -1, nullptr, props.Get()), S_OK);
  target.BindBuffer(false, false);
  EXPECT_EQ(model->GlStateGet(), 1);
  const std::vector<uint8_t> px = ReadBGRA(target);
  // The 1 x 1 quad scaled by 2 / 2 and centred covers the middle half; its
  // quadrants show the four texels (bottom row of the picture at the bottom).
  EXPECT_EQ(PixelAt(px, 68, 4, 4), (Pixel{0, 0, 0, 0}));
  EXPECT_EQ(PixelAt(px, 68, 63, 63), (Pixel{0, 0, 0, 0}));
  EXPECT_TRUE(caldre::render::test::PixelNear(PixelAt(px, 68, 25, 25), kTexels[0], 2));
  EXPECT_TRUE(caldre::render::test::PixelNear(PixelAt(px, 68, 42, 25), kTexels[1], 2));
  EXPECT_TRUE(caldre::render::test::PixelNear(PixelAt(px, 68, 25, 42), kTexels[2], 2));
  EXPECT_TRUE(caldre::render::test::PixelNear(PixelAt(px, 68, 42, 42), kTexels[3], 2));
  OGL3DSMeshPart* part = model->Meshes().begin()->second->parts[0].AutoObjPtr();
  EXPECT_EQ(part->textureKey, u"quad.bmp");

  // An element naming a registered stream texture under the material's
  // texture name shows the stream in its place.
  GLImageStore store;
  GLFBuffer stream;
  ASSERT_EQ(stream.Init(1, 8, 8, GL_LINEAR, GL_RGBA8, nullptr), S_OK);
  stream.BindBuffer(true, false);
  glClearColor(0.0f, 0.5f, 1.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glClearColor(0, 0, 0, 0);
  stream.BindBuffer(false, false);
  StoreTextureRegister(store, 0, u"Camera 1", -1, &stream);
  XMLParse::XMLNodePtr element(u"object_3ds", nullptr, nullptr);
  XMLParse::NodeAttributeStringSet(element.Get(), u"quad.bmp", u"Camera 1");
  target.BindBuffer(true, true);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  EXPECT_EQ(model->Draw(&store, -1, element.Get(), props.Get()), S_OK);
  target.BindBuffer(false, false);
  const std::vector<uint8_t> live = ReadBGRA(target);
  EXPECT_TRUE(caldre::render::test::PixelNear(PixelAt(live, 68, 25, 25), (Pixel{255, 128, 0, 255}), 2));
  EXPECT_TRUE(caldre::render::test::PixelNear(PixelAt(live, 68, 42, 42), (Pixel{255, 128, 0, 255}), 2));
  model->Clear();  // GL objects go on this thread
}

TEST_F(Model3DSGL, LightSetupSetsTheSceneLight) {
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  context.LightSetup(0.8f, 0.1f, 0.2f);
  struct Want {
    GLenum what;
    float v[4];
  } wants[] = {{GL_AMBIENT, {0.2f, 0.2f, 0.2f, 1}},
               {GL_DIFFUSE, {0.8f, 0.8f, 0.8f, 1}},
               {GL_SPECULAR, {0.1f, 0.1f, 0.1f, 1}},
               {GL_POSITION, {0, 1, 1, 1}}};
  for (const Want& w : wants) {
    float got[4] = {};
    glGetLightfv(GL_LIGHT0, w.what, got);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(got[i], w.v[i]) << w.what << " " << i;
  }
  EXPECT_TRUE(glIsEnabled(GL_LIGHT0));
  EXPECT_TRUE(glIsEnabled(GL_NORMALIZE));
}

TEST_F(Model3DSGL, ScaleCentreAndOpacity) {
  const std::string dir = caldre::test::MakeTempDir("m3dsscale");
  // A strip 4 wide and 1 high, untextured, drawn without light in white.
  struct Case {
    const char* name;
    const char16_t* scale;  // "opengl.3ds_scale_factor"
    bool native;
    float transparency;
    double opacity;  // the element's; < 0 none
    std::vector<std::pair<int, int>> covered, clear;
    uint8_t level;  // colour and alpha where covered
  } cases[] = {
      // Fitted: 2 / 4 by the largest side, centred: all the width, rows
      // 25.5 to 42.5.
      {"fitted and centred", u"auto", false, 0, -1, {{1, 34}, {66, 30}, {34, 26}}, {{34, 24}, {34, 44}}, 255},
      // Scaled but not moved: x 0 to 2, y 0 to 0.5 (the right half, upper quarter).
      {"native position", u"auto", true, 0, -1, {{36, 36}, {66, 50}}, {{30, 40}, {50, 30}}, 255},
      // 2 / 8: half the width around the centre.
      {"scale factor 8", u"8", false, 0, -1, {{18, 34}, {50, 34}}, {{15, 34}, {53, 34}}, 255},
      {"part opacity 0.5, element 0.5", u"auto", false, 0.5f, 0.5, {{34, 34}}, {}, 64},
      {"part opacity 0.5, no element opacity", u"auto", false, 0.5f, -1, {{34, 34}}, {}, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lib3dsFile* f = lib3ds_file_new();
    Material(f, "W", 1, 1, 1)->transparency = c.transparency;
    Mesh(f, "strip", 4, {"W"});
    Node(f, "strip", 0, 0xFFFF);  // the box is the nodes'
    const std::u16string path = U(Save(f, dir + "/strip.3ds"));
    CComPtr<OGL3DSObject> model(new OGL3DSObject());
    ASSERT_EQ(model->Load(path, true), S_OK);
    XMLParse::XMLNodePtr props(u"props", nullptr, nullptr);
    XMLParse::NodeAttributeStringSet(props.Get(), u"opengl.3ds_scale_factor", c.scale);
    XMLParse::NodeAttributeStringSet(props.Get(), u"opengl.3ds_native_pos", c.native ? u"true" : u"false");
    GLFBuffer target;
    ASSERT_EQ(target.Init(1, 68, 68, GL_NEAREST, GL_RGBA8, nullptr), S_OK);
    target.BindBuffer(true, true);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glDisable(GL_LIGHTING);
    glColor4f(1, 1, 1, 1);
    EXPECT_EQ(model->Draw(nullptr, c.opacity, nullptr, props.Get()), S_OK);
    EXPECT_FALSE(glIsEnabled(GL_BLEND));  // blending switched off again
    target.BindBuffer(false, false);
    const std::vector<uint8_t> px = ReadBGRA(target);
    const Pixel on{c.level, c.level, c.level, c.level};
    for (const auto& [x, y] : c.covered)
      EXPECT_TRUE(caldre::render::test::PixelNear(PixelAt(px, 68, x, y), on, 2)) << x << ", " << y;
    for (const auto& [x, y] : c.clear) EXPECT_EQ(PixelAt(px, 68, x, y), (Pixel{0, 0, 0, 0})) << x << ", " << y;
    model->Clear();
  }
}

}  // namespace

// The draw state's close: parts closed give up their GL names (a part
// still holding its data keeps its triangles and is uploaded again; an
// uploaded one, whose data went to GL, has none left), a mesh keeps its
// parts, a node drops its mesh's parts, and the scene tree's models are let
// go wherever they hang.
TEST_F(Model3DSGL, CloseGivesUpTheGLObjects) {
  const std::string dir = caldre::test::MakeTempDir("m3dsclose");
  WriteBmp(dir + "/wood grain.bmp", kTexels);
  const std::u16string path = U(StructureModel(dir));
  CComPtr<OGL3DSObject> model(new OGL3DSObject());
  ASSERT_EQ(model->Load(path, false), S_OK);
  OGL3DSMesh* mesh = model->Meshes().begin()->second.AutoObjPtr();
  ASSERT_EQ(mesh->parts.size(), 3u);
  OGL3DSMeshPart* part = mesh->parts[0].AutoObjPtr();
  // Not uploaded yet: the data stays and the part can be made again.
  part->Close();
  EXPECT_EQ(part->triangles, 2);
  ASSERT_EQ(part->Init_GL(), S_OK);
  EXPECT_TRUE(part->vertexBuffer.IsValid());
  // Uploaded: every name and size back to 0, the triangles gone with the data.
  ASSERT_EQ(model->Init_GL(0), S_OK);
  mesh->Close();
  ASSERT_EQ(mesh->parts.size(), 3u);
  for (auto& p : mesh->parts) {
    for (const GLBufferObject* b : {&p->vertexBuffer, &p->normalBuffer, &p->texCoordBuffer}) {
      EXPECT_EQ(b->id, 0u);
      EXPECT_EQ(b->size, 0u);
    }
    EXPECT_EQ(p->triangles, 0);
    EXPECT_TRUE(p->texture.AutoObjIsNull());
  }
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  ASSERT_EQ(model->Nodes().size(), 1u);
  model->Nodes()[0]->Close();
  EXPECT_TRUE(mesh->parts.empty());

  // Models at the root and two levels down; the tree keeps nothing of them.
  XMLParse::XMLNodePtr root(u"scene", nullptr, nullptr);
  XMLParse::XMLNodePtr child = XMLParse::NodeByPathGet(root.Get(), u"group", nullptr, true);
  XMLParse::XMLNodePtr grandchild = XMLParse::NodeByPathGet(root.Get(), u"group::object_3ds", nullptr, true);
  CComPtr<OGL3DSObject> other(new OGL3DSObject());
  ASSERT_TRUE(root->ObjectsMapValueSet(u"object_3ds", model));
  ASSERT_TRUE(grandchild->ObjectsMapValueSet(u"object_3ds", other));
  ASSERT_TRUE(child->ObjectsMapValueSet(u"text", other));
  EXPECT_EQ(Models3DSRelease(root.Get()), 2);
  EXPECT_FALSE(root->ObjectsMapValueGet<CComPtr<OGL3DSObject>>(u"object_3ds"));
  EXPECT_FALSE(grandchild->ObjectsMapValueGet<CComPtr<OGL3DSObject>>(u"object_3ds"));
  EXPECT_TRUE(child->ObjectsMapValueGet<CComPtr<OGL3DSObject>>(u"text"));  // other names stay
  model.p->AddRef();
  EXPECT_EQ(model.p->Release(), 1u);  // only this test holds the model now
  EXPECT_EQ(Models3DSRelease(root.Get()), 0);
  EXPECT_EQ(Models3DSRelease(nullptr), 0);
}
