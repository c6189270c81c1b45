// The writer's configuration (config.h).
#include "config.h"

#include <algorithm>
#include <cctype>

#include <ffmpeg/output.h>

namespace writer {
namespace {

namespace ff = caldre::ffmpeg;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void Say(std::string* error, const std::string& text) {
  if (error) *error = text;
}

AVMediaType MediaOf(ConfigType type) { return type == ConfigType::Video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO; }

// A full name cut into its type and setting ("" when it names the choice).
bool FullNameSplit(const std::string& fullName, ConfigType* type, std::string* setting) {
  const std::string n = Lower(fullName);
  if (n.rfind("format", 0) != 0) return false;
  std::string rest = n.substr(6);
  if (rest.empty()) {
    *type = ConfigType::Container;
    setting->clear();
    return true;
  }
  if (rest.rfind("::", 0) != 0) return false;
  rest = rest.substr(2);
  for (ConfigType t : {ConfigType::Video, ConfigType::Audio}) {
    const std::string word = t == ConfigType::Video ? "video" : "audio";
    if (rest == word) {
      *type = t;
      setting->clear();
      return true;
    }
    if (rest.rfind(word + "::", 0) == 0) {
      *type = t;
      *setting = rest.substr(word.size() + 2);
      return !setting->empty() && setting->find("::") == std::string::npos;
    }
  }
  *type = ConfigType::Container;
  *setting = rest;
  return !rest.empty() && rest.find("::") == std::string::npos;
}

// The presets of x264 and x265 (the encoders that have "preset"): their
// option is a text the encoder reads only when it opens.
bool PresetKnown(const std::string& value) {
  static const char* const kPresets[] = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                                         "medium",    "slow",      "slower",   "veryslow", "placebo"};
  for (const char* p : kPresets)
    if (value == p) return true;
  return false;
}

}  // namespace

bool ConfigTypeParse(const std::string& text, ConfigType* type) {
  const std::string n = Lower(text);
  if (n == "format") *type = ConfigType::Container;
  else if (n == "format::video") *type = ConfigType::Video;
  else if (n == "format::audio") *type = ConfigType::Audio;
  else return false;
  return true;
}

const char* ConfigTypeName(ConfigType type) {
  return type == ConfigType::Container ? "format" : type == ConfigType::Video ? "format::video" : "format::audio";
}

bool SizeParse(const std::string& text, int* width, int* height) {
  const size_t x = text.find_first_of("xX");
  if (x == std::string::npos || x == 0 || x + 1 >= text.size() || x > 5 || text.size() - x - 1 > 5) return false;
  int v[2] = {0, 0};
  const std::string parts[2] = {text.substr(0, x), text.substr(x + 1)};
  for (int k = 0; k < 2; ++k) {
    for (char c : parts[k]) {
      if (c < '0' || c > '9') return false;
      v[k] = v[k] * 10 + (c - '0');
    }
    if (v[k] < 1 || v[k] > 16384) return false;
  }
  *width = v[0];
  *height = v[1];
  return true;
}

WriterConfig::WriterConfig() {
  chosen_[0] = "mp4";
  chosen_[1] = "libx264";
  chosen_[2] = "aac";
}

std::vector<std::string> WriterConfig::Names(ConfigType type) const {
  if (type == ConfigType::Container) return ff::OutputContainers();
  return ff::OutputEncoders(chosen_[0], MediaOf(type));
}

std::string WriterConfig::NameAt(ConfigType type, int index) const {
  const std::vector<std::string> names = Names(type);
  return index >= 0 && index < static_cast<int>(names.size()) ? names[index] : std::string();
}

std::string WriterConfig::Chosen(ConfigType type) const { return chosen_[static_cast<int>(type)]; }

HRESULT WriterConfig::Choose(ConfigType type, const std::string& name, std::string* error) {
  const std::string wanted = Lower(name);
  const std::vector<std::string> names = Names(type);
  if (wanted.empty() || std::find(names.begin(), names.end(), wanted) == names.end()) {
    Say(error, std::string(ConfigTypeName(type)) + ": \"" + name + "\" is not listed" +
                   (type == ConfigType::Container ? "" : " for the container " + chosen_[0]));
    return E_INVALIDARG;
  }
  // Another container brings its own encoders (choose them after it).
  if (type == ConfigType::Container && wanted != chosen_[0])
    for (ConfigType t : {ConfigType::Video, ConfigType::Audio})
      chosen_[static_cast<int>(t)] = ff::OutputDefaultEncoder(wanted, MediaOf(t));
  chosen_[static_cast<int>(type)] = wanted;
  return S_OK;
}

std::vector<std::string> WriterConfig::AttributeNames(ConfigType type) {
  switch (type) {
    case ConfigType::Container: return {"extensions"};
    case ConfigType::Video: return {"b", "size", "g", "crf", "preset", "profile", "level", "bf", "maxrate", "bufsize"};
    case ConfigType::Audio: return {"b", "profile", "maxrate", "bufsize"};
  }
  return {};
}

std::map<std::string, std::string>& WriterConfig::Settings(ConfigType type, const std::string& entry) {
  return settings_[static_cast<int>(type)][entry];
}

const std::map<std::string, std::string>* WriterConfig::SettingsFind(ConfigType type, const std::string& entry) const {
  const auto& all = settings_[static_cast<int>(type)];
  const auto it = all.find(entry);
  return it == all.end() ? nullptr : &it->second;
}

HRESULT WriterConfig::AttributeSet(ConfigType type, const std::string& entryIn, const std::string& nameIn,
                                   const std::string& value, std::string* error) {
  const std::string entry = Lower(entryIn), name = Lower(nameIn);
  const std::vector<std::string> entries = Names(type);
  if (std::find(entries.begin(), entries.end(), entry) == entries.end()) {
    Say(error, std::string(ConfigTypeName(type)) + ": no entry \"" + entryIn + "\"");
    return E_INVALIDARG;
  }
  const std::vector<std::string> allowed = AttributeNames(type);
  if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
    Say(error, std::string(ConfigTypeName(type)) + " has no setting \"" + nameIn + "\"");
    return E_INVALIDARG;
  }
  if (type == ConfigType::Container) {
    // The container's own: its value again changes nothing (a configuration
    // line read back sets a writer), another is refused.
    if (value == ff::OutputContainerExtensions(entry)) return S_FALSE;
    Say(error, "\"extensions\" is the container's own");
    return E_ACCESSDENIED;
  }
  if (value.empty()) return AttributeRemove(type, entry, name);
  if (value.find('\0') != std::string::npos || value.size() > 256) {
    Say(error, "\"" + nameIn + "\": not a value");
    return E_INVALIDARG;
  }
  if (name == "size") {
    int w = 0, h = 0;
    if (!SizeParse(value, &w, &h)) {
      Say(error, "\"size\" is width x height, 1 to 16384 each (\"1280x720\"), not \"" + value + "\"");
      return E_INVALIDARG;
    }
  } else if (name == "preset" && !PresetKnown(value)) {
    Say(error, "\"" + value + "\" is not a preset (ultrafast ... placebo)");
    return E_INVALIDARG;
  } else {
    const HRESULT hr = ff::OutputOptionCheck(entry, name, value, error);
    if (FAILED(hr)) return hr == E_FAIL ? E_INVALIDARG : hr;
  }
  Settings(type, entry)[name] = value;
  return S_OK;
}

HRESULT WriterConfig::AttributeRemove(ConfigType type, const std::string& entry, const std::string& name) {
  auto& all = settings_[static_cast<int>(type)];
  const auto it = all.find(Lower(entry));
  if (it == all.end() || it->second.erase(Lower(name)) == 0) return S_FALSE;
  return S_OK;
}

void WriterConfig::AttributesClear(ConfigType type, const std::string& entry) {
  settings_[static_cast<int>(type)].erase(Lower(entry));
}

bool WriterConfig::AttributeGet(ConfigType type, const std::string& entryIn, const std::string& nameIn,
                                std::string* value) const {
  const std::string entry = Lower(entryIn), name = Lower(nameIn);
  if (type == ConfigType::Container && name == "extensions") {
    const std::string ext = ff::OutputContainerExtensions(entry);
    if (ext.empty()) return false;
    *value = ext;
    return true;
  }
  const auto* s = SettingsFind(type, entry);
  if (!s) return false;
  const auto it = s->find(name);
  if (it == s->end()) return false;
  *value = it->second;
  return true;
}

Pairs WriterConfig::Attributes(ConfigType type, const std::string& entryIn) const {
  const std::string entry = Lower(entryIn);
  Pairs out;
  std::string ext;
  if (type == ConfigType::Container && AttributeGet(type, entry, "extensions", &ext)) out.emplace_back("extensions", ext);
  if (const auto* s = SettingsFind(type, entry))
    for (const auto& kv : *s) out.emplace_back(kv.first, kv.second);
  return out;
}

bool WriterConfig::IsConfigName(const std::string& fullName) {
  ConfigType t;
  std::string s;
  return FullNameSplit(fullName, &t, &s);
}

HRESULT WriterConfig::Set(const std::string& fullName, const std::string& value, std::string* error) {
  ConfigType type;
  std::string setting;
  if (!FullNameSplit(fullName, &type, &setting)) return S_FALSE;
  if (setting.empty()) return Choose(type, value, error);
  const std::string entry = Chosen(type);
  if (entry.empty()) {
    Say(error, std::string(ConfigTypeName(type)) + ": nothing chosen");
    return E_INVALIDARG;
  }
  return AttributeSet(type, entry, setting, value, error);
}

bool WriterConfig::Get(const std::string& fullName, std::string* value) const {
  ConfigType type;
  std::string setting;
  if (!FullNameSplit(fullName, &type, &setting)) return false;
  if (setting.empty()) {
    *value = Chosen(type);
    return true;
  }
  return AttributeGet(type, Chosen(type), setting, value);
}

HRESULT WriterConfig::Remove(const std::string& fullName) {
  ConfigType type;
  std::string setting;
  if (!FullNameSplit(fullName, &type, &setting) || setting.empty()) return E_INVALIDARG;
  return AttributeRemove(type, Chosen(type), setting);
}

HRESULT WriterConfig::Apply(const Pairs& pairsIn, std::string* error) {
  // The container first, then the encoders, then the settings: a list's
  // order does not change what it means.
  auto rank = [](const std::string& name) {
    ConfigType t;
    std::string setting;
    if (!FullNameSplit(name, &t, &setting)) return 3;
    if (!setting.empty()) return 2;
    return t == ConfigType::Container ? 0 : 1;
  };
  Pairs pairs = pairsIn;
  std::stable_sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
  WriterConfig next = *this;
  for (const auto& p : pairs) {
    if (!IsConfigName(p.first)) {
      Say(error, "\"" + p.first + "\" is not a setting of the writer's configuration");
      return E_INVALIDARG;
    }
    const HRESULT hr = next.Set(p.first, p.second, error);
    if (FAILED(hr)) return hr;
  }
  *this = std::move(next);
  return S_OK;
}

Pairs WriterConfig::All() const {
  Pairs out;
  // A kind the container does not carry (no video in wav) is left out, so
  // the line sets a writer again.
  for (ConfigType t : {ConfigType::Container, ConfigType::Video, ConfigType::Audio})
    if (!Chosen(t).empty()) out.emplace_back(ConfigTypeName(t), Chosen(t));
  for (ConfigType t : {ConfigType::Container, ConfigType::Video, ConfigType::Audio})
    for (const auto& kv : Attributes(t, Chosen(t))) out.emplace_back(std::string(ConfigTypeName(t)) + "::" + kv.first, kv.second);
  return out;
}

bool WriterConfig::Size(int* width, int* height) const {
  std::string text;
  return AttributeGet(ConfigType::Video, Chosen(ConfigType::Video), "size", &text) && SizeParse(text, width, height);
}

Pairs WriterConfig::EncoderOptions(ConfigType type) const {
  Pairs out;
  if (type == ConfigType::Container) return out;
  if (const auto* s = SettingsFind(type, Chosen(type)))
    for (const auto& kv : *s)
      if (kv.first != "size") out.emplace_back(kv.first, kv.second);
  return out;
}

}  // namespace writer
