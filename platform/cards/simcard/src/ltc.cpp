// LTC through libltc.
#include "simcard/ltc.h"

#include <ltc.h>

#include <cmath>

namespace simcard {

struct LtcWriter::Impl {
  LTCEncoder* enc = nullptr;
  double fps = 25;
};

LtcWriter::LtcWriter(int rateNum, int rateDen) : impl_(std::make_unique<Impl>()) {
  impl_->fps = static_cast<double>(rateNum) / rateDen;
  LTC_TV_STANDARD standard = LTC_TV_625_50;
  if (std::lround(impl_->fps) == 30) standard = LTC_TV_525_60;
  if (std::lround(impl_->fps) == 24) standard = LTC_TV_FILM_24;
  impl_->enc = ltc_encoder_create(48000, impl_->fps, standard, 0);
}

LtcWriter::~LtcWriter() {
  if (impl_->enc) ltc_encoder_free(impl_->enc);
}

void LtcWriter::Frame(const Timecode& tc, std::vector<int16_t>* out) {
  if (!impl_->enc) return;
  SMPTETimecode st{};
  st.hours = static_cast<unsigned char>(tc.hours);
  st.mins = static_cast<unsigned char>(tc.minutes);
  st.secs = static_cast<unsigned char>(tc.seconds);
  st.frame = static_cast<unsigned char>(tc.frames);
  ltc_encoder_set_timecode(impl_->enc, &st);
  ltc_encoder_encode_frame(impl_->enc);
  ltcsnd_sample_t* buf = nullptr;
  int n = ltc_encoder_get_bufferptr(impl_->enc, &buf, 1);
  for (int i = 0; i < n; ++i) out->push_back(static_cast<int16_t>((static_cast<int>(buf[i]) - 128) * 256));
}

struct LtcReader::Impl {
  LTCDecoder* dec = nullptr;
  int64_t position = 0;
};

LtcReader::LtcReader(int rateNum, int rateDen) : impl_(std::make_unique<Impl>()) {
  impl_->dec = ltc_decoder_create(static_cast<int>(48000.0 * rateDen / rateNum), 32);
}

LtcReader::~LtcReader() {
  if (impl_->dec) ltc_decoder_free(impl_->dec);
}

void LtcReader::Write(const int16_t* samples, size_t count) {
  if (!impl_->dec) return;
  ltc_decoder_write_s16(impl_->dec, const_cast<short*>(samples), count, impl_->position);
  impl_->position += static_cast<int64_t>(count);
}

std::vector<LtcReader::Decoded> LtcReader::Take() {
  std::vector<Decoded> out;
  if (!impl_->dec) return out;
  LTCFrameExt frame;
  while (ltc_decoder_read(impl_->dec, &frame) > 0) {
    SMPTETimecode st;
    ltc_frame_to_time(&st, &frame.ltc, 0);
    Decoded d{};
    d.tc.hours = st.hours;
    d.tc.minutes = st.mins;
    d.tc.seconds = st.secs;
    d.tc.frames = st.frame;
    if (frame.ltc.dfbit) d.tc.flags = kTimecodeDropFrame;
    d.startSample = frame.off_start;
    out.push_back(d);
  }
  return out;
}

}  // namespace simcard
