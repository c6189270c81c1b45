// The composer's settings table: every property the composer object writes
// at construction, with its type, default and the node of the property tree
// it ends in ("object::" settings, "file::" settings or the root). Every part
// of the composer reads its defaults from here, never from a literal of its
// own.
#pragma once

#include <cstddef>
#include <string>

#include <oaidl.h>
#include <proptree/xmlnode.h>

namespace composer {

enum class SettingType { Int, Bool, Double, Text };
enum class SettingNode { Root, Object, File };

struct Setting {
  const OLECHAR* name;
  SettingType type;
  const OLECHAR* value;  // the default as text ("1", "true", "0.9", ...)
  SettingNode node;      // where construction leaves it
};

// The table in the order the defaults are written.
extern const Setting kSettings[];
extern const size_t kSettingsCount;

// The entry of a name (compared with regard to case); null when none.
const Setting* SettingFind(const OLECHAR* name);
// The defaults read as their types (0 / false / empty for a name the table
// does not hold).
int SettingDefaultInt(const OLECHAR* name);
bool SettingDefaultBool(const OLECHAR* name);
double SettingDefaultDouble(const OLECHAR* name);
std::u16string SettingDefaultText(const OLECHAR* name);

// Writes every default into the node (the composer's "object" node), each
// with its type, in table order.
void SettingsDefaultsWrite(XMLParse::CoXMLNode* node);

// The registry key merged over the object-level defaults (current user).
inline constexpr OLECHAR kRegistryKey[] = u"Software\\Korvane\\Ondaxis\\KComposer";
// The name a composer takes when "default_name" is empty.
inline constexpr OLECHAR kDefaultName[] = u"KComposer";

// Names FinalConstruct moves out of the object node (null-ended lists, in
// order): to the file node, to the root (the preview names follow those).
extern const OLECHAR* const kMoveToFile[];
extern const OLECHAR* const kMoveToRoot[];

// The light of the 3D scene pass from the object node: "opengl.light_diffuse",
// "opengl.light_specular" and "opengl.light_ambient", each its table default
// when missing or not a finite number, and 0 when negative.
struct SceneLights {
  float diffuse, specular, ambient;
};
SceneLights SceneLightsGet(XMLParse::CoXMLNode* objectNode);
// Sets them on the draw context (its LightSetup).
template <class Context>
void SceneLightSetup(Context& context, XMLParse::CoXMLNode* objectNode) {
  const SceneLights l = SceneLightsGet(objectNode);
  context.LightSetup(l.diffuse, l.specular, l.ambient);
}

}  // namespace composer
