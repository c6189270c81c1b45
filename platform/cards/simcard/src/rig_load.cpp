// Reading a rig file: every problem is reported with the JSON path where it
// is, and nothing starts unless the whole file is sound.
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "simcard/rig.h"
#include "simcard/timecode.h"

namespace simcard {

using nlohmann::json;

class RigLoader {
 public:
  explicit RigLoader(std::string* error) : error_(error) {}

  std::unique_ptr<Rig> Load(const json& root, const RigOptions& options);

 private:
  struct Failure {
    std::string text;
  };
  [[noreturn]] void Fail(const std::string& path, const std::string& what) { throw Failure{path + ": " + what}; }
  void Keys(const json& j, const std::string& path, std::initializer_list<const char*> allowed) {
    if (!j.is_object()) Fail(path, "an object is expected");
    for (auto it = j.begin(); it != j.end(); ++it) {
      bool ok = false;
      for (const char* a : allowed) ok = ok || it.key() == a;
      if (!ok) Fail(path + "." + it.key(), "unknown key");
    }
  }
  std::string Text(const json& j, const std::string& path, const char* key, bool required, const std::string& fallback = "") {
    if (!j.contains(key)) {
      if (required) Fail(path + "." + key, "missing");
      return fallback;
    }
    if (!j[key].is_string()) Fail(path + "." + key, "a text is expected");
    return j[key].get<std::string>();
  }
  int64_t Int(const json& j, const std::string& path, const char* key, int64_t fallback, int64_t lo, int64_t hi) {
    if (!j.contains(key)) return fallback;
    const json& v = j[key];
    int64_t x = 0;
    if (v.is_number_integer()) x = v.get<int64_t>();
    else if (v.is_string()) {
      try {
        size_t used = 0;
        x = std::stoll(v.get<std::string>(), &used, 0);
        if (used != v.get<std::string>().size()) throw std::invalid_argument("");
      } catch (...) {
        Fail(path + "." + key, "an integer is expected");
      }
    } else {
      Fail(path + "." + key, "an integer is expected");
    }
    if (x < lo || x > hi) Fail(path + "." + key, "out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")");
    return x;
  }
  double Number(const json& j, const std::string& path, const char* key, double fallback) {
    if (!j.contains(key)) return fallback;
    if (!j[key].is_number()) Fail(path + "." + key, "a number is expected");
    return j[key].get<double>();
  }
  // A clock drift in ppm, as parts per billion. Beyond 1 % no oscillator
  // runs (and at -1e6 ppm a card's clock would stand still): refused.
  int64_t DriftPpb(const json& j, const std::string& path, const char* key) {
    const double ppm = Number(j, path, key, 0);
    if (!(ppm >= -kMaxDriftPpm && ppm <= kMaxDriftPpm))
      Fail(path + "." + key,
           "out of range (" + std::to_string(-kMaxDriftPpm) + " to " + std::to_string(kMaxDriftPpm) + " ppm)");
    return std::llround(ppm * 1000);
  }
  static constexpr int kMaxDriftPpm = 10000;
  bool Flag(const json& j, const std::string& path, const char* key, bool fallback) {
    if (!j.contains(key)) return fallback;
    if (!j[key].is_boolean()) Fail(path + "." + key, "true or false is expected");
    return j[key].get<bool>();
  }
  const Raster* Format(const json& j, const std::string& path, const char* key) {
    std::string name = Text(j, path, key, true);
    const Raster* r = RasterFind(name);
    if (!r) Fail(path + "." + key, "unknown format \"" + name + "\"");
    return r;
  }
  Connector* ConnectorRef(Rig& rig, const json& j, const std::string& path, const char* key) {
    std::string ref = Text(j, path, key, true);
    Connector* c = rig.FindConnector(ref);
    if (!c) Fail(path + "." + key, "no connector \"" + ref + "\" (card serial or model, \"/\", connector name)");
    return c;
  }

  std::string* error_;
};

std::unique_ptr<Rig> RigLoader::Load(const json& root, const RigOptions& options) {
  try {
    std::unique_ptr<Rig> rig(new Rig());
    Keys(root, "$", {"clock", "depth", "cards", "sources", "cables", "faults"});
    std::string clock = Text(root, "$", "clock", false, "stepped");
    if (clock == "stepped") rig->clock_.mode_ = ClockMode::Stepped;
    else if (clock == "free") rig->clock_.mode_ = ClockMode::Free;
    else if (clock == "realtime") rig->clock_.mode_ = ClockMode::RealTime;
    else Fail("$.clock", "\"stepped\", \"free\" or \"realtime\" is expected");
    if (options.overrideClock) rig->clock_.mode_ = options.clock;
    std::string depth = Text(root, "$", "depth", false, "full");
    if (depth == "full") rig->depth_ = Depth::Full;
    else if (depth == "marks") rig->depth_ = Depth::Marks;
    else Fail("$.depth", "\"full\" or \"marks\" is expected");
    rig->clock_.rig_ = rig.get();

    // Sources
    if (root.contains("sources")) {
      if (!root["sources"].is_array()) Fail("$.sources", "an array is expected");
      for (size_t i = 0; i < root["sources"].size(); ++i) {
        const json& j = root["sources"][i];
        const std::string p = "$.sources[" + std::to_string(i) + "]";
        Keys(j, p, {"name", "id", "format", "audio_channels", "timecode", "drop_frame", "captions", "line21", "anc", "file", "frames"});
        auto s = std::make_unique<Source>();
        s->name = Text(j, p, "name", true);
        if (rig->FindSource(s->name)) Fail(p + ".name", "a second source \"" + s->name + "\"");
        s->id = static_cast<int>(Int(j, p, "id", static_cast<int64_t>(i + 1), 0, 255));
        s->raster = Format(j, p, "format");
        s->audioChannels = static_cast<int>(Int(j, p, "audio_channels", 16, 0, 64));
        s->dropFrame = Flag(j, p, "drop_frame", false);
        std::string tc = Text(j, p, "timecode", false, "00:00:00:00");
        Timecode t{};
        char sep = ':';
        if (std::sscanf(tc.c_str(), "%d:%d:%d%c%d", &t.hours, &t.minutes, &t.seconds, &sep, &t.frames) != 5 ||
            t.hours > 23 || t.minutes > 59 || t.seconds > 59 || t.frames < 0 || t.hours < 0)
          Fail(p + ".timecode", "\"hh:mm:ss:ff\" is expected");
        if (s->dropFrame) t.flags = kTimecodeDropFrame;
        s->timecodeStart = TimecodeToFrames(t, s->raster->Interlaced() ? s->raster->Rate() : s->raster->Rate());
        s->line21 = Flag(j, p, "line21", false);
        if (j.contains("captions")) {
          if (!j["captions"].is_array()) Fail(p + ".captions", "an array is expected");
          for (size_t k = 0; k < j["captions"].size(); ++k) {
            const json& c = j["captions"][k];
            const std::string cp = p + ".captions[" + std::to_string(k) + "]";
            Keys(c, cp, {"at", "text", "clear"});
            CaptionCue cue;
            cue.at = Int(c, cp, "at", 0, 0, INT64_MAX);
            cue.clear = Flag(c, cp, "clear", false);
            cue.text = Text(c, cp, "text", !cue.clear);
            s->captions.push_back(cue);
          }
          std::string why;
          if (!s->captionEncoder.Load(s->captions, &why)) Fail(p + ".captions", "the caption script does not parse: " + why);
        }
        if (j.contains("anc")) {
          if (!j["anc"].is_array()) Fail(p + ".anc", "an array is expected");
          for (size_t k = 0; k < j["anc"].size(); ++k) {
            const json& a = j["anc"][k];
            const std::string ap = p + ".anc[" + std::to_string(k) + "]";
            Keys(a, ap, {"line", "did", "sdid", "bytes"});
            Source::Anc anc{};
            anc.line = static_cast<int>(Int(a, ap, "line", 9, 1, 64));
            anc.did = static_cast<uint8_t>(Int(a, ap, "did", 0x41, 1, 255));
            anc.sdid = static_cast<uint8_t>(Int(a, ap, "sdid", 0x05, 0, 255));
            anc.bytes = static_cast<int>(Int(a, ap, "bytes", 8, 1, 255));
            s->anc.push_back(anc);
          }
        }
        s->filePath = Text(j, p, "file", false);
        s->fileFrames = Int(j, p, "frames", s->filePath.empty() ? 0 : 250, 0, INT64_MAX);
        rig->sources_.push_back(std::move(s));
      }
    }

    // Cards
    if (!root.contains("cards") || !root["cards"].is_array()) Fail("$.cards", "an array of cards is expected");
    for (size_t i = 0; i < root["cards"].size(); ++i) {
      const json& j = root["cards"][i];
      const std::string p = "$.cards[" + std::to_string(i) + "]";
      Keys(j, p, {"vendor", "model", "serial", "properties", "connectors", "reference"});
      auto card = std::make_unique<Card>();
      card->rig_ = rig.get();
      card->index_ = static_cast<int>(i);
      card->vendor_ = Text(j, p, "vendor", true);
      static const std::set<std::string> vendors = {"deltacast", "bluefish", "tellwick", "dektec", "magewell", "yuan", "test"};
      if (!vendors.count(card->vendor_)) Fail(p + ".vendor", "unknown vendor \"" + card->vendor_ + "\"");
      card->model_ = Text(j, p, "model", true);
      card->serial_ = Text(j, p, "serial", true);
      for (auto& other : rig->cards_)
        if (other->serial_ == card->serial_) Fail(p + ".serial", "a second card with serial \"" + card->serial_ + "\"");
      if (j.contains("properties")) {
        if (!j["properties"].is_object()) Fail(p + ".properties", "an object is expected");
        for (auto it = j["properties"].begin(); it != j["properties"].end(); ++it) {
          if (it->is_number_integer()) card->properties_[it.key()] = it->get<int64_t>();
          else if (it->is_string()) card->properties_[it.key()] = it->get<std::string>();
          else if (it->is_boolean()) card->properties_[it.key()] = static_cast<int64_t>(it->get<bool>());
          else Fail(p + ".properties." + it.key(), "an integer, a text or a flag is expected");
        }
      }
      if (j.contains("reference")) {
        const json& r = j["reference"];
        Keys(r, p + ".reference", {"genlock", "drift_ppm"});
        card->genlock_ = Flag(r, p + ".reference", "genlock", true);
        card->driftPpb_ = DriftPpb(r, p + ".reference", "drift_ppm");
        if (card->genlock_ && card->driftPpb_ != 0) Fail(p + ".reference.drift_ppm", "a genlocked card has no drift");
      }
      if (!j.contains("connectors") || !j["connectors"].is_array()) Fail(p + ".connectors", "an array is expected");
      for (size_t k = 0; k < j["connectors"].size(); ++k) {
        const json& c = j["connectors"][k];
        const std::string cp = p + ".connectors[" + std::to_string(k) + "]";
        Keys(c, cp, {"name", "kind", "links", "source"});
        auto con = std::unique_ptr<Connector>(new Connector());
        con->name_ = Text(c, cp, "name", true);
        if (card->FindConnector(con->name_)) Fail(cp + ".name", "a second connector \"" + con->name_ + "\"");
        std::string kind = Text(c, cp, "kind", true);
        static const ConnectorKind kinds[] = {ConnectorKind::SdiIn, ConnectorKind::SdiOut, ConnectorKind::HdmiIn, ConnectorKind::IpIn,
                                              ConnectorKind::IpOut, ConnectorKind::Reference, ConnectorKind::LtcIn, ConnectorKind::LtcOut,
                                              ConnectorKind::AnalogAudioIn, ConnectorKind::AnalogAudioOut};
        bool found = false;
        for (ConnectorKind ck : kinds)
          if (kind == ConnectorKindName(ck)) con->kind_ = ck, found = true;
        if (!found) Fail(cp + ".kind", "unknown kind \"" + kind + "\"");
        con->links_ = static_cast<int>(Int(c, cp, "links", 1, 1, 2));
        if (c.contains("source")) {
          if (!con->IsInput()) Fail(cp + ".source", "only inputs take a source");
          std::string src = Text(c, cp, "source", true);
          con->source_ = rig->FindSource(src);
          if (!con->source_) Fail(cp + ".source", "no source \"" + src + "\"");
        }
        con->card_ = card.get();
        con->rig_ = rig.get();
        con->anchorPpb_ = card->genlock_ ? 0 : card->driftPpb_;
        card->connectors_.push_back(std::move(con));
      }
      rig->cards_.push_back(std::move(card));
    }

    // Cables
    if (root.contains("cables")) {
      if (!root["cables"].is_array()) Fail("$.cables", "an array is expected");
      for (size_t i = 0; i < root["cables"].size(); ++i) {
        const json& j = root["cables"][i];
        const std::string p = "$.cables[" + std::to_string(i) + "]";
        Keys(j, p, {"from", "to", "latency_frames", "latency_ms"});
        Connector* from = ConnectorRef(*rig, j, p, "from");
        Connector* to = ConnectorRef(*rig, j, p, "to");
        if (from->IsInput()) Fail(p + ".from", "\"" + from->name_ + "\" is an input; a cable runs from an output");
        if (!to->IsInput()) Fail(p + ".to", "two outputs joined (\"" + to->name_ + "\" is an output)");
        if (to->cableFrom_ || to->source_) Fail(p + ".to", "\"" + to->name_ + "\" is fed already");
        double frames = Number(j, p, "latency_frames", 0), ms = Number(j, p, "latency_ms", 0);
        if (frames < 0) Fail(p + ".latency_frames", "a latency is not negative");
        if (ms < 0) Fail(p + ".latency_ms", "a latency is not negative");
        to->cableFrom_ = from;
        from->cableTo_.push_back(to);
        to->cableLatencyNs = static_cast<int64_t>(ms * 1e6);
        to->cableLatencyFrames_ = frames;
      }
    }

    // Faults
    if (root.contains("faults")) {
      if (!root["faults"].is_array()) Fail("$.faults", "an array is expected");
      for (size_t i = 0; i < root["faults"].size(); ++i) {
        const json& j = root["faults"][i];
        const std::string p = "$.faults[" + std::to_string(i) + "]";
        Keys(j, p, {"kind", "connector", "card", "at", "at_ms", "frames", "ms", "format", "ppm", "by"});
        Fault f{};
        std::string kind = Text(j, p, "kind", true);
        static const std::pair<const char*, Fault::Kind> kinds[] = {
            {"signal_loss", Fault::SignalLoss}, {"format_change", Fault::FormatChange}, {"drop", Fault::Drop},
            {"late", Fault::Late}, {"removal", Fault::Removal}, {"busy", Fault::Busy},
            {"genlock_loss", Fault::GenlockLoss}, {"anc_damage", Fault::AncDamage}, {"drift", Fault::Drift}};
        bool found = false;
        for (auto& [n, k] : kinds)
          if (kind == n) f.kind = k, found = true;
        if (!found) Fail(p + ".kind", "unknown fault \"" + kind + "\"");
        const bool cardFault = f.kind == Fault::Removal || f.kind == Fault::Busy || f.kind == Fault::GenlockLoss || f.kind == Fault::Drift;
        if (cardFault) {
          std::string c = Text(j, p, "card", true);
          f.card = rig->FindCard(c);
          if (!f.card) Fail(p + ".card", "no card \"" + c + "\"");
          f.atNs = static_cast<int64_t>(Number(j, p, "at_ms", 0) * 1e6);
          if (f.atNs < 0) Fail(p + ".at_ms", "a time is not negative");
          f.durationNs = static_cast<int64_t>(Number(j, p, "ms", 0) * 1e6);
          f.ppb = DriftPpb(j, p, "ppm");
        } else {
          f.connector = ConnectorRef(*rig, j, p, "connector");
          if (!f.connector->IsInput()) Fail(p + ".connector", "faults of the signal act on inputs");
          f.card = &f.connector->card();
          f.at = Int(j, p, "at", 0, 0, INT64_MAX);
          f.frames = Int(j, p, "frames", f.kind == Fault::FormatChange ? 0 : 1, 0, INT64_MAX);
          f.by = Int(j, p, "by", 1, 1, 1000);
          if (f.kind == Fault::FormatChange) f.raster = Format(j, p, "format");
        }
        rig->faults_.push_back(f);
      }
    }
    if (rig->clock_.mode_ != ClockMode::Stepped) {
      timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      rig->clock_.realStart_ = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
      Rig* r = rig.get();
      rig->clockThread_ = std::thread([r] { r->ClockThread(); });
    }
    return rig;
  } catch (const Failure& f) {
    if (error_) *error_ = f.text;
  } catch (const std::exception& e) {
    if (error_) *error_ = std::string("$: ") + e.what();
  }
  return nullptr;
}

std::unique_ptr<Rig> Rig::LoadText(const std::string& text, std::string* error, const RigOptions& options) {
  json root;
  try {
    root = json::parse(text);
  } catch (const json::parse_error& e) {
    if (error) *error = std::string("$: not JSON: ") + e.what();
    return nullptr;
  }
  return RigLoader(error).Load(root, options);
}

std::unique_ptr<Rig> Rig::LoadFile(const std::string& path, std::string* error, const RigOptions& options) {
  std::ifstream in(path);
  if (!in) {
    if (error) *error = path + ": cannot be read";
    return nullptr;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string e;
  auto rig = LoadText(buffer.str(), &e, options);
  if (!rig && error) *error = path + ": " + e;
  return rig;
}

}  // namespace simcard
