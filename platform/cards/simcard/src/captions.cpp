// Caption scripts, libzvbi's caption decoder and line-21 waveforms.
#include "simcard/captions.h"

#include <libzvbi.h>

#include <cstring>

namespace simcard {

uint8_t Cea608Parity(uint8_t v) {
  v &= 0x7F;
  return static_cast<uint8_t>(v | ((__builtin_popcount(v) & 1) ? 0 : 0x80));
}

namespace {

bool CharAllowed(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::strchr(" .,!?'-:;()/", c) != nullptr && c != 0;
}

}  // namespace

bool CaptionEncoder::Load(const std::vector<CaptionCue>& cues, std::string* error) {
  pairs_.clear();
  int64_t busyUntil = -1;
  for (size_t i = 0; i < cues.size(); ++i) {
    const CaptionCue& cue = cues[i];
    std::vector<std::pair<uint8_t, uint8_t>> seq;
    auto twice = [&](uint8_t a, uint8_t b) {
      seq.push_back({a, b});
      seq.push_back({a, b});
    };
    if (cue.clear) {
      twice(0x14, 0x2C);  // erase displayed memory
    } else {
      if (cue.text.empty() || cue.text.size() > 32) {
        if (error) *error = "caption " + std::to_string(i) + ": a text of 1 to 32 characters";
        return false;
      }
      for (char c : cue.text)
        if (!CharAllowed(c)) {
          if (error) *error = "caption " + std::to_string(i) + ": character '" + std::string(1, c) + "' is not in the caption set";
          return false;
        }
      twice(0x14, 0x20);  // resume caption loading
      twice(0x14, 0x2E);  // erase non-displayed memory
      twice(0x14, 0x60);  // row 15, white
      for (size_t k = 0; k < cue.text.size(); k += 2)
        seq.push_back({static_cast<uint8_t>(cue.text[k]), k + 1 < cue.text.size() ? static_cast<uint8_t>(cue.text[k + 1]) : uint8_t{0}});
      twice(0x14, 0x2F);  // end of caption: swap memories
    }
    if (cue.at <= busyUntil) {
      if (error) *error = "caption " + std::to_string(i) + ": starts at frame " + std::to_string(cue.at) +
                          " while the previous one is sent until frame " + std::to_string(busyUntil);
      return false;
    }
    for (size_t k = 0; k < seq.size(); ++k) pairs_[cue.at + static_cast<int64_t>(k)] = seq[k];
    busyUntil = cue.at + static_cast<int64_t>(seq.size()) - 1;
  }
  return true;
}

void CaptionEncoder::Pair(int64_t frame, uint8_t* b1, uint8_t* b2) const {
  auto it = pairs_.find(frame);
  if (it == pairs_.end()) {
    *b1 = *b2 = 0x80;
    return;
  }
  *b1 = Cea608Parity(it->second.first);
  *b2 = Cea608Parity(it->second.second);
}

struct CaptionReader::Impl {
  vbi_decoder* vbi = nullptr;
  bool changed = false;
};

namespace {

void OnCaption(vbi_event* ev, void* user) {
  if (ev->type == VBI_EVENT_CAPTION && ev->ev.caption.pgno == 1) static_cast<CaptionReader::Impl*>(user)->changed = true;
}

std::string Trimmed(const char* text) {
  std::string out, line;
  auto flush = [&] {
    size_t a = line.find_first_not_of(' '), b = line.find_last_not_of(' ');
    if (a != std::string::npos) {
      if (!out.empty()) out += '\n';
      out += line.substr(a, b - a + 1);
    }
    line.clear();
  };
  for (const char* p = text; *p; ++p) {
    if (*p == '\n') flush();
    else line += *p;
  }
  flush();
  return out;
}

}  // namespace

CaptionReader::CaptionReader() : impl_(std::make_unique<Impl>()) {
  impl_->vbi = vbi_decoder_new();
  if (impl_->vbi) vbi_event_handler_register(impl_->vbi, VBI_EVENT_CAPTION, OnCaption, impl_.get());
}

CaptionReader::~CaptionReader() {
  if (impl_->vbi) vbi_decoder_delete(impl_->vbi);
}

void CaptionReader::Feed(int64_t frame, uint8_t b1, uint8_t b2) {
  if (!impl_->vbi) return;
  frame_ = frame;
  vbi_sliced s{};
  s.id = VBI_SLICED_CAPTION_525_F1;
  s.line = 21;
  s.data[0] = b1;
  s.data[1] = b2;
  impl_->changed = false;
  vbi_decode(impl_->vbi, &s, 1, static_cast<double>(frame) * 1001.0 / 30000.0);
  if (!impl_->changed) return;
  vbi_page page;
  if (!vbi_fetch_cc_page(impl_->vbi, &page, 1, TRUE)) return;
  char buffer[2048];
  int n = vbi_print_page(&page, buffer, sizeof(buffer) - 1, "UTF-8", FALSE, TRUE);
  vbi_unref_page(&page);
  buffer[n > 0 ? n : 0] = 0;
  std::string text = Trimmed(buffer);
  if (text != text_) {
    text_ = text;
    changes_[frame] = text;
  }
}

namespace {

void Sampling525(vbi_sampling_par* sp) {
  std::memset(sp, 0, sizeof(*sp));
  sp->scanning = 525;
  sp->sampling_format = VBI_PIXFMT_YUV420;
  sp->sampling_rate = 13500000;
  sp->bytes_per_line = 720;
  sp->offset = 122;  // first active sample after 0H (BT.601)
  sp->start[0] = 21;
  sp->count[0] = 1;
  sp->start[1] = 284;
  sp->count[1] = 1;
  sp->interlaced = FALSE;
  sp->synchronous = TRUE;
}

}  // namespace

bool Line21Render(uint8_t b1, uint8_t b2, uint8_t line21[720], uint8_t line284[720]) {
  vbi_sampling_par sp;
  Sampling525(&sp);
  uint8_t raw[2 * 720];
  vbi_sliced s{};
  s.id = VBI_SLICED_CAPTION_525_F1;
  s.line = 21;
  s.data[0] = b1;
  s.data[1] = b2;
  if (!vbi_raw_video_image(raw, sizeof(raw), &sp, 16, 16, 235, 0xFF, FALSE, &s, 1)) return false;
  std::memcpy(line21, raw, 720);
  std::memcpy(line284, raw + 720, 720);
  return true;
}

bool Line21Read(const uint8_t line21[720], uint8_t* b1, uint8_t* b2) {
  vbi_raw_decoder rd;
  vbi_raw_decoder_init(&rd);
  rd.scanning = 525;
  rd.sampling_format = VBI_PIXFMT_YUV420;
  rd.sampling_rate = 13500000;
  rd.bytes_per_line = 720;
  rd.offset = 122;
  rd.start[0] = 21;
  rd.count[0] = 1;
  rd.start[1] = 284;
  rd.count[1] = 1;
  rd.interlaced = FALSE;
  rd.synchronous = TRUE;
  vbi_raw_decoder_add_services(&rd, VBI_SLICED_CAPTION_525, 0);
  uint8_t raw[2 * 720];
  std::memcpy(raw, line21, 720);
  std::memset(raw + 720, 16, 720);
  vbi_sliced out[4];
  int n = vbi_raw_decode(&rd, raw, out);
  vbi_raw_decoder_destroy(&rd);
  for (int i = 0; i < n; ++i)
    if (out[i].id & VBI_SLICED_CAPTION_525_F1) {
      *b1 = out[i].data[0];
      *b2 = out[i].data[1];
      return true;
    }
  return false;
}

}  // namespace simcard
