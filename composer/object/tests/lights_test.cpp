// The light levels of the 3D scene pass from the composer's object node,
// with the settings table's defaults.
#include "composer/settings.h"

#include <gtest/gtest.h>

#include <proptree/nodepath.h>

namespace {

struct RecordingContext {
  float diffuse = -1, specular = -1, ambient = -1;
  void LightSetup(float d, float s, float a) {
    diffuse = d;
    specular = s;
    ambient = a;
  }
};

TEST(SceneLights, FromTheObjectNodeWithTheTableDefaults) {
  struct Case {
    const char* name;
    const char16_t* diffuse;  // null: not set
    float want;
  } cases[] = {
      {"missing: the table's default", nullptr, 0.9f},
      {"a level", u"0.5", 0.5f},
      {"above 1 stays (over-bright light)", u"1.5", 1.5f},
      {"negative", u"-0.25", 0.0f},
      {"not a number", u"nan", 0.9f},
      {"infinite", u"inf", 0.9f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XMLParse::XMLNodePtr node(u"object", nullptr, nullptr);
    if (c.diffuse) XMLParse::NodeAttributeStringSet(node.Get(), u"opengl.light_diffuse", c.diffuse);
    RecordingContext context;
    composer::SceneLightSetup(context, node.Get());
    EXPECT_FLOAT_EQ(context.diffuse, c.want);
    EXPECT_FLOAT_EQ(context.specular, 0.1f);
    EXPECT_FLOAT_EQ(context.ambient, 0.1f);
  }
  const composer::SceneLights none = composer::SceneLightsGet(nullptr);
  EXPECT_FLOAT_EQ(none.diffuse, 0.9f);
}

}  // namespace
