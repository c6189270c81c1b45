// What the writer's tests share: the transport tests' sending object,
// sending self-describing frames of the runtime module (a barcode
// of the frame number in the top 16 rows, a pattern below, channel 0 of the
// sound counting samples), a recorder of the writer's events, and the
// read-back of a written file through platform/ffmpeg's reader.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>

#include <ffmpeg/media.h>
#include <ffmpeg/scale.h>
#include <object/propsimpl.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <transport/sender.h>
#include <typelib/classes.h>
#include <typelib/devices.h>
#include <typelib/events.h>
#include <typelib/playlist.h>

#include "mediacheck.h"
#include "sendertest.h"

namespace wtest {

inline std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The picture of frame `number`: the barcode, then luma and chroma patterns.
struct PictureSpec {
  eKXCC fcc = eKXCC_UYVY;
  int width = 320, height = 180;
  eKInterlace interlace = eKI_Progressive;
  double rate = 25;
};

inline int PatternLuma(int x, int y, int n) { return 16 + (x * 3 + y * 5 + n * 7) % 220; }
inline int PatternChroma(int x, int y, int n) { return 16 + (x * 11 + y * 2 + n * 13) % 225; }

// 10-bit samples: luma and chroma at (x, y) of frame n.
inline int Luma10(int x, int y, int n, int width) {
  if (y < 16) return ((n >> (x * 32 / width)) & 1) ? 940 : 64;
  return 64 + (x * 13 + y * 7 + n * 3) % 876;
}
inline int Chroma10(int x, int y, int n) { return y < 16 ? 512 : 64 + (x * 5 + y * 17 + n * 11) % 896; }

inline void PictureDraw(BYTE* pic, int rowBytes, const PictureSpec& s, int n) {
  for (int y = 0; y < s.height; ++y) {
    BYTE* row = pic + static_cast<int64_t>(rowBytes) * y;
    if (s.fcc == eKXCC_UYVY) {
      for (int x = 0; x < s.width; ++x) {
        int l = y < 16 ? (((n >> (x * 32 / s.width)) & 1) ? 235 : 16) : PatternLuma(x, y, n);
        row[2 * x + 1] = static_cast<BYTE>(l);
        row[2 * x] = static_cast<BYTE>(y < 16 ? 128 : PatternChroma(x, y, n));
      }
    } else if (s.fcc == eKXCC_v210) {
      auto* w = reinterpret_cast<uint32_t*>(row);
      for (int g = 0; g < (s.width + 5) / 6; ++g) {
        int Y[6], C[6];
        for (int k = 0; k < 6; ++k) {
          const int x = std::min(g * 6 + k, s.width - 1);
          Y[k] = Luma10(x, y, n, s.width);
          C[k] = Chroma10(x, y, n);
        }
        // Cb0 Y0 Cr0 | Y1 Cb2 Y2 | Cr2 Y3 Cb4 | Y4 Cr4 Y5
        w[4 * g + 0] = C[0] | (Y[0] << 10) | (C[1] << 20);
        w[4 * g + 1] = Y[1] | (C[2] << 10) | (Y[2] << 20);
        w[4 * g + 2] = C[3] | (Y[3] << 10) | (C[4] << 20);
        w[4 * g + 3] = Y[4] | (C[5] << 10) | (Y[5] << 20);
      }
    }
  }
}

// Frame `n` of a source: picture (when `s` gives a size), `samples` of
// 48 kHz stereo 16-bit sound counting from `counter`, times n / rate.
inline CComPtr<IKFrame_I> FrameMake(const PictureSpec& s, int n, int samples, int64_t counter, int flags,
                                    int64_t start = -1, int64_t end = -1) {
  K_AV_PROPS p{};
  if (s.width > 0) {
    p.vidProps.fccType = s.fcc;
    p.vidProps.nWidth = s.width;
    p.vidProps.nHeight = s.height;
    p.vidProps.eInterlace = s.interlace;
    p.vidProps.dblRate = s.rate;
    p.vidProps.nRowBytes = VideoRowBytes(s.fcc, s.width);
  }
  std::vector<int16_t> audio;
  if (samples > 0) {
    p.audProps = K_AUD_PROPS{2, 48000, 16, 0};
    audio.resize(static_cast<size_t>(samples) * 2);
    for (int i = 0; i < samples; ++i) {
      audio[2 * i] = static_cast<int16_t>(((counter + i) % 65536) - 32768);
      audio[2 * i + 1] = static_cast<int16_t>((i * 37) % 2000 - 1000);
    }
  }
  CComPtr<IKXFrame> f;
  IKXFactory* runtime = KXFactoryGet();
  if (!runtime || FAILED(runtime->KXFrameCreateFromMem(&p, nullptr, samples,
                                                       audio.empty() ? nullptr : reinterpret_cast<BYTE*>(audio.data()),
                                                       &f, nullptr)))
    return {};
  K_TIME t{};
  const int64_t period = std::llround(1e7 / s.rate);
  t.rtStartTime = start >= 0 ? start : std::llround(n * 1e7 / s.rate);
  t.rtEndTime = end >= 0 ? end : t.rtStartTime + period;
  t.eFFlags = static_cast<eKFrameFlags>(flags);
  f->KXTimeSet(&t);
  CComQIPtr<IKFrame_I> fi(f);
  if (fi && s.width > 0) {
    BYTE* video = nullptr;
    INT cb = 0;
    fi->FrameVideoGetBytes(&cb, &video);
    if (video) PictureDraw(video, p.vidProps.nRowBytes, s, n);
  }
  return fi;
}

// The transport tests' sending object, sending the frames given.
class ATL_NO_VTABLE CSource : public ttest::CSenderOwner {
 public:
  static CComPtr<CComObject<CSource>> Make() {
    CComObject<CSource>* o = nullptr;
    CComObject<CSource>::CreateInstance(&o);
    return CComPtr<CComObject<CSource>>(o);
  }
  HRESULT Send(IKFrame_I* frame) { return Sender_SendMedia(GetUnknown(), frame, 1, 0); }
  std::u16string ChannelParams() {
    CComBSTR id, params;
    if (SenderChannelGetByIndex(0, &id, &params) != S_OK || !params) return u"";
    return std::u16string(params, params.Length());
  }
};

// The writer's events in order: a recorder counted by reference (the
// object's event thread may keep it after it is taken off), behind a handle
// the test holds.
class EventRecorder final : public IKCallback {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, __uuidof(IKCallback))) {
      *ppv = static_cast<IKCallback*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  STDMETHODIMP OnEvent(LONGLONG, BSTR, BSTR name, BSTR param, IUnknown*) override {
    const std::u16string n = name ? std::u16string(name) : u"";
    if (onEvent) onEvent(n);
    std::lock_guard<std::mutex> g(m_);
    list_.emplace_back(n, param ? std::u16string(param) : u"");
    cv_.notify_all();
    return S_OK;
  }
  STDMETHODIMP OnFrame(LONGLONG, BSTR, IUnknown*) override { return S_OK; }
  bool Wait(const char16_t* name, int seconds) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(seconds), [&] {
      for (auto& e : list_)
        if (e.first == name) return true;
      return false;
    });
  }
  std::u16string Param(const char16_t* name) {
    std::lock_guard<std::mutex> g(m_);
    for (auto& e : list_)
      if (e.first == name) return e.second;
    return u"<none>";
  }
  std::vector<std::u16string> Names() {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::u16string> out;
    for (auto& e : list_) out.push_back(e.first);
    return out;
  }
  // Called with each event's name before it is noted (the delivering thread).
  std::function<void(const std::u16string&)> onEvent;

 private:
  std::atomic<ULONG> refs_{0};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<std::u16string, std::u16string>> list_;
};

class Events {
 public:
  Events() : recorder_(new EventRecorder), onEvent(recorder_->onEvent) {}
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;
  // The recorder is taken off the object it watches when the handle goes.
  ~Events() {
    if (watched_) watched_->ObjectCallbackSet(nullptr, 0);
  }
  void Watch(IUnknown* object) {
    watched_ = object;
    if (watched_) watched_->ObjectCallbackSet(recorder_, 7);
  }
  bool Wait(const char16_t* name, int seconds = 60) { return recorder_->Wait(name, seconds); }
  std::u16string Param(const char16_t* name) { return recorder_->Param(name); }
  std::vector<std::u16string> Names() { return recorder_->Names(); }

 private:
  CComPtr<EventRecorder> recorder_;
  CComQIPtr<IKObject> watched_;

 public:
  std::function<void(const std::u16string&)>& onEvent;
};

// A written file read back.
struct ReadBack {
  bool ok = false;
  std::string videoCodec, audioCodec, format;
  int width = 0, height = 0, fieldOrder = 0;  // 0 progressive, 1 top first, 2 bottom first
  AVRational rate{0, 1};
  int channels = 0, sampleRate = 0;
  int64_t duration = 0;  // 100-ns units
  std::vector<int64_t> barcodes;
  std::vector<std::vector<uint8_t>> pictures;  // UYVY rows (kept when asked)
  std::vector<std::vector<uint16_t>> luma10;   // 10-bit luma (kept when asked)
  std::vector<int16_t> channel0;               // channel 0 of the sound, 16-bit
  int64_t samples = 0;
};

inline ReadBack FileRead(const std::string& path, bool keepPictures = false, bool keep10 = false, int barcodeRow = 8) {
  ReadBack r;
  caldre::ffmpeg::ReaderOptions o;
  o.audioFormat = AV_SAMPLE_FMT_S16;
  std::unique_ptr<caldre::ffmpeg::Reader> reader;
  if (FAILED(caldre::ffmpeg::Reader::Open(path, o, &reader))) return r;
  r.ok = true;
  AVFormatContext* ctx = reader->Source().Context();
  r.format = ctx->iformat->name;
  r.duration = reader->Duration();
  if (const AVStream* v = reader->Video()) {
    r.videoCodec = avcodec_get_name(v->codecpar->codec_id);
    r.width = v->codecpar->width;
    r.height = v->codecpar->height;
    r.rate = reader->VideoRate();
    r.fieldOrder = reader->FieldOrder();
    AVFrame* f = av_frame_alloc();
    AVFrame* u = av_frame_alloc();
    AVFrame* d = av_frame_alloc();
    caldre::ffmpeg::Scaler scaler, deep;
    int64_t start = 0;
    while (reader->VideoNext(f, &start) == S_OK) {
      int64_t code = -1;
      if (SUCCEEDED(scaler.Convert(f, AV_PIX_FMT_UYVY422, u))) {
        code = caldre::test::MediaBarcode(u->data[0], caldre::test::kFccUYVY, u->width, u->height, u->linesize[0],
                                           barcodeRow);
        if (keepPictures) {
          std::vector<uint8_t> rows(static_cast<size_t>(u->width) * 2 * u->height);
          for (int y = 0; y < u->height; ++y)
            std::memcpy(&rows[static_cast<size_t>(y) * u->width * 2], u->data[0] + static_cast<int64_t>(y) * u->linesize[0],
                        static_cast<size_t>(u->width) * 2);
          r.pictures.push_back(std::move(rows));
        }
      }
      if (keep10 && SUCCEEDED(deep.Convert(f, AV_PIX_FMT_YUV422P10LE, d))) {
        std::vector<uint16_t> l(static_cast<size_t>(d->width) * d->height);
        for (int y = 0; y < d->height; ++y)
          std::memcpy(&l[static_cast<size_t>(y) * d->width], d->data[0] + static_cast<int64_t>(y) * d->linesize[0],
                      static_cast<size_t>(d->width) * 2);
        r.luma10.push_back(std::move(l));
      }
      r.barcodes.push_back(code);
    }
    av_frame_free(&f);
    av_frame_free(&u);
    av_frame_free(&d);
  }
  if (const AVStream* a = reader->Audio()) {
    r.audioCodec = avcodec_get_name(a->codecpar->codec_id);
    r.channels = a->codecpar->ch_layout.nb_channels;
    r.sampleRate = a->codecpar->sample_rate;
    const int ch = reader->AudioChannels();
    const int64_t total = reader->AudioRate() * (r.duration + 10000000) / 10000000;
    std::vector<int16_t> block(static_cast<size_t>(total) * ch);
    int64_t real = 0;
    if (SUCCEEDED(reader->AudioRead(0, total, reinterpret_cast<uint8_t*>(block.data()), &real))) {
      r.samples = real;
      r.channel0.resize(static_cast<size_t>(real));
      for (int64_t k = 0; k < real; ++k) r.channel0[k] = block[static_cast<size_t>(k) * ch];
    }
  }
  return r;
}

// The first sample number of the counter from sample `from` on for
// `count` samples, -1 when it breaks.
inline int64_t CounterAt(const ReadBack& r, int64_t from, int64_t count) {
  if (from < 0 || from + count > static_cast<int64_t>(r.channel0.size())) return -1;
  const int first = r.channel0[from] + 32768;
  for (int64_t k = 1; k < count; ++k)
    if (r.channel0[from + k] + 32768 != (first + k) % 65536) return -1;
  return first;
}

// What ffprobe says of a written file: per stream kind ("video", "audio")
// its fields (codec_name, width, height, field_order, nb_read_frames,
// channels, sample_rate, r_frame_rate), and "duration" of the container.
struct Probe {
  bool ok = false;
  std::map<std::string, std::map<std::string, std::string>> streams;
  double duration = 0;
  std::string Get(const char* kind, const char* field) const {
    auto s = streams.find(kind);
    if (s == streams.end()) return "";
    auto f = s->second.find(field);
    return f == s->second.end() ? "" : f->second;
  }
};

inline Probe FileProbe(const std::string& path) {
  Probe p;
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  const std::string command =
      "ffprobe -v error -count_frames -show_entries "
      "stream=codec_type,codec_name,width,height,field_order,nb_read_frames,channels,sample_rate,r_frame_rate "
      "-show_entries format=duration -of default=nw=0 " + quoted + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return p;
  std::map<std::string, std::string> fields;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    if (l == "[/STREAM]") {
      p.streams[fields["codec_type"]] = fields;
      fields.clear();
    } else if (const size_t eq = l.find('='); eq != std::string::npos) {
      fields[l.substr(0, eq)] = l.substr(eq + 1);
    }
  }
  p.ok = pclose(pipe) == 0;
  if (fields.count("duration")) p.duration = std::atof(fields["duration"].c_str());
  return p;
}

inline std::string Text(BSTR b) {
  if (!b) return {};
  std::string s;
  for (UINT i = 0; i < SysStringLen(b); ++i) s += static_cast<char>(b[i]);
  return s;
}

}  // namespace wtest
