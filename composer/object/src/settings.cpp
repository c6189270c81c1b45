// The composer's settings table.
#include "composer/settings.h"

#include <cmath>
#include <cwchar>

#include <proptree/nodepath.h>

namespace composer {

using enum SettingType;
using enum SettingNode;

const Setting kSettings[] = {
    {u"active_frc", Int, u"1", Root},
    {u"on_frame.sync", Bool, u"false", Object},
    {u"on_frame.data", Bool, u"false", Object},
    {u"on_event.sync", Bool, u"false", Object},
    {u"events.use_window", Bool, u"true", Object},
    {u"external_access", Bool, u"true", Object},
    {u"default_name", Text, u"KComposer", Object},
    {u"deinterlace", Text, u"true", Root},
    {u"preview.drop_frames", Text, u"false", Root},
    {u"preview.pull", Text, u"false", Root},
    {u"preview.type", Text, u"dx9", Root},
    {u"preview.show_cc", Bool, u"true", Root},
    {u"default_tracks", Int, u"1", Object},
    {u"channels_per_track", Int, u"0", Object},
    {u"last_scene.path", Text, u"..\\..\\Resources\\last-scene-gpu.xml", Root},
    {u"last_scene.load", Int, u"1", Root},
    {u"last_scene.save", Int, u"2", Root},
    {u"audio_channels", Text, u"", Object},
    {u"auto_start", Bool, u"true", Root},
    {u"file.external_access", Bool, u"false", Object},
    {u"pause_changes", Int, u"1", Root},
    {u"in_preroll", Double, u"1.0", File},
    {u"tc_preroll", Double, u"1.0", File},
    {u"loop", Bool, u"true", Root},
    {u"output.buffers", Int, u"0", Object},
    {u"file.loop", Bool, u"true", Object},
    {u"file.wait_limit", Bool, u"true", Root},
    {u"timecode.source_idx", Int, u"0", Object},
    {u"debug.show_fps", Bool, u"false", Object},
    {u"debug.def_items", Int, u"0", Object},
    {u"opengl.mipmap_image", Bool, u"true", Object},
    {u"opengl.mipmap_video", Bool, u"true", Object},
    {u"opengl.download_steps", Int, u"1", Object},
    {u"opengl.upload_limit", Int, u"0", Object},
    {u"opengl.fsaa", Int, u"8", Object},
    {u"opengl.view_angle", Double, u"45.0", Object},
    {u"opengl.view_near", Double, u"0.1", Object},
    {u"opengl.view_far", Double, u"100.0", Object},
    {u"opengl.light_diffuse", Double, u"0.9", Object},
    {u"opengl.light_specular", Double, u"0.1", Object},
    {u"opengl.light_ambient", Double, u"0.1", Object},
    {u"opengl.interlace_smooth", Double, u"0.0", Object},
    {u"opengl.draw_bg", Bool, u"true", Object},
    {u"opengl.draw_fg", Bool, u"true", Object},
    {u"opengl.draw_3d", Bool, u"true", Object},
    {u"opengl.3ds_scale_factor", Text, u"auto", Object},
    {u"opengl.3ds_native_pos", Text, u"false", Object},
    {u"opengl.3ds_max_init_time_msec", Int, u"10", Object},
    {u"opengl.inner_z_offset", Double, u"0.001", Object},
    {u"opengl.next_z_offset", Double, u"0.001", Object},
};
const size_t kSettingsCount = sizeof kSettings / sizeof kSettings[0];

const OLECHAR* const kMoveToFile[] = {u"in_preroll", u"audio_track", u"video_track", u"subtitle_track",
                                      u"tc_preroll", u"decode",     nullptr};
const OLECHAR* const kMoveToRoot[] = {
    u"loop",          u"auto_start",     u"preview.type",          u"preview.show_cc", u"active_frc",
    u"last_scene.load", u"last_scene.save", u"last_scene.path",     u"deinterlace",     u"preview.drop_frames",
    u"pause_changes", u"cut_offscreen",  u"scaling_quality.blocks", u"file.wait_limit", nullptr};

const Setting* SettingFind(const OLECHAR* name) {
  if (!name) return nullptr;
  for (const Setting& s : kSettings)
    if (std::u16string_view(s.name) == name) return &s;
  return nullptr;
}

int SettingDefaultInt(const OLECHAR* name) {
  const Setting* s = SettingFind(name);
  return s ? static_cast<int>(::wcstol(s->value, nullptr, 10)) : 0;
}
bool SettingDefaultBool(const OLECHAR* name) {
  const Setting* s = SettingFind(name);
  return s && std::u16string_view(s->value) == u"true";
}
double SettingDefaultDouble(const OLECHAR* name) {
  const Setting* s = SettingFind(name);
  return s ? ::wcstod(s->value, nullptr) : 0.0;
}
std::u16string SettingDefaultText(const OLECHAR* name) {
  const Setting* s = SettingFind(name);
  return s ? std::u16string(s->value) : std::u16string();
}

void SettingsDefaultsWrite(XMLParse::CoXMLNode* node) {
  for (const Setting& s : kSettings) {
    switch (s.type) {
      case Int: XMLParse::NodeAttributeIntSet(node, s.name, SettingDefaultInt(s.name)); break;
      case Bool: XMLParse::NodeAttributeBoolSet(node, s.name, SettingDefaultBool(s.name)); break;
      case Double: XMLParse::NodeAttributeDoubleSet(node, s.name, SettingDefaultDouble(s.name)); break;
      case Text: XMLParse::NodeAttributeStringSet(node, s.name, s.value); break;
    }
  }
}

SceneLights SceneLightsGet(XMLParse::CoXMLNode* objectNode) {
  auto level = [&](const OLECHAR* name) {
    const double fallback = SettingDefaultDouble(name);
    const double v = objectNode ? XMLParse::NodeAttributeDoubleGet(objectNode, name, fallback) : fallback;
    return static_cast<float>(!std::isfinite(v) ? fallback : v < 0 ? 0.0 : v);
  };
  return {level(u"opengl.light_diffuse"), level(u"opengl.light_specular"), level(u"opengl.light_ambient")};
}

}  // namespace composer
