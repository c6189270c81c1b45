// The writer's configuration: the container ("format"), the video and audio
// encoders ("format::video", "format::audio") chosen from what FFmpeg offers
// for that container, and the settings of each entry ("b", "size", "g",
// "extensions" and the encoder allowlist). Plain C++ (UTF-8 texts) with no
// lock: the writer object guards it. Every change is checked before it is
// made; a refused change leaves everything as it was.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

namespace writer {

enum class ConfigType { Container = 0, Video = 1, Audio = 2 };

// "format", "format::video", "format::audio" (any case).
bool ConfigTypeParse(const std::string& text, ConfigType* type);
const char* ConfigTypeName(ConfigType type);

using Pairs = std::vector<std::pair<std::string, std::string>>;

class WriterConfig {
 public:
  // mp4, libx264, aac.
  WriterConfig();

  // The entries of a type, in order; "" outside the list.
  std::vector<std::string> Names(ConfigType type) const;
  std::string NameAt(ConfigType type, int index) const;
  std::string Chosen(ConfigType type) const;
  // Chooses an entry by name (any case). A new container keeps the chosen
  // encoders it takes and puts its own in place of the others.
  // E_INVALIDARG for a name the type does not list (the empty one too).
  HRESULT Choose(ConfigType type, const std::string& name, std::string* error = nullptr);

  // The settings of one entry (a listed one). An empty value removes a
  // setting. E_INVALIDARG for a name the entry does not take, a value that
  // does not parse; E_ACCESSDENIED for "extensions" (the container's own).
  HRESULT AttributeSet(ConfigType type, const std::string& entry, const std::string& name, const std::string& value,
                       std::string* error = nullptr);
  HRESULT AttributeRemove(ConfigType type, const std::string& entry, const std::string& name);
  void AttributesClear(ConfigType type, const std::string& entry);
  bool AttributeGet(ConfigType type, const std::string& entry, const std::string& name, std::string* value) const;
  // The entry's settings in name order ("extensions" first for a container).
  Pairs Attributes(ConfigType type, const std::string& entry) const;
  // The names an entry of the type takes.
  static std::vector<std::string> AttributeNames(ConfigType type);

  // Full names: "format", "format::video", "format::audio" choose;
  // "format::<setting>", "format::video::<setting>",
  // "format::audio::<setting>" address the chosen entry's settings.
  // S_FALSE from Set: not a configuration name (nothing done); Get answers
  // false for those.
  static bool IsConfigName(const std::string& fullName);
  HRESULT Set(const std::string& fullName, const std::string& value, std::string* error = nullptr);
  bool Get(const std::string& fullName, std::string* value) const;
  HRESULT Remove(const std::string& fullName);
  // Several at once, all or nothing.
  HRESULT Apply(const Pairs& pairs, std::string* error = nullptr);
  // The configuration in force as full names: the three choices, then the
  // chosen entries' settings.
  Pairs All() const;

  // The picture size of "size" of the chosen video entry (false: none).
  bool Size(int* width, int* height) const;
  // The chosen encoder's settings as the encoder takes them ("size" left
  // out).
  Pairs EncoderOptions(ConfigType type) const;

 private:
  std::map<std::string, std::string>& Settings(ConfigType type, const std::string& entry);
  const std::map<std::string, std::string>* SettingsFind(ConfigType type, const std::string& entry) const;

  std::string chosen_[3];
  // type -> entry -> name -> value
  std::map<std::string, std::map<std::string, std::string>> settings_[3];
};

// "1280x720" (digits, 1 to 16384 each); false otherwise.
bool SizeParse(const std::string& text, int* width, int* height);

}  // namespace writer
