// Shared by the drawing tests: a scene root parsed from XML with the element
// at a path below it, and a framebuffer bound for drawing in scene units.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "proptree/nodepath.h"
#include "proptree/xmltext.h"
#include "render/gltexture.h"
#include "scenes/element.h"

namespace caldre::draw::test {

// A scene root with the given content; the element at `path` below it.
struct Scene {
  explicit Scene(const std::u16string& xml) {
    KScenes::ElementCreate(&root, u"m_scene", nullptr, u"id");
    EXPECT_EQ(XMLParse::NodeParseText(root.Get(), xml.c_str()), S_OK);
  }
  KScenes::CoElement* At(const char16_t* path) {
    held = KScenes::ElementPtr(XMLParse::NodeByPathGet(root.Get(), path, nullptr, false));
    EXPECT_TRUE(held) << "no element";
    return held.Get();
  }
  KScenes::ElementPtr root, held;
};

// Binds the target cleared to transparent black, the frame spanning x in
// +-16/9 and y in +-1 (scene units), the model-view at the identity.
inline void SceneUnitsBegin(GLFBuffer& target, int width, int height) {
  target.BindBuffer(true, false);
  glViewport(0, 0, width, height);
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(-16.0 / 9, 16.0 / 9, -1, 1, -5, 5);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
}

}  // namespace caldre::draw::test
