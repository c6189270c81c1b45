// Opening sources: the whitelists, the interrupt deadline, the probe that
// refuses demuxers before they open anything, packets and seeks.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "ffmpeg/media.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
}

namespace caldre::ffmpeg {
namespace {

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Every demuxer that is not refused, as one list for format_whitelist: the
// demuxer chosen by a probe must be on it before it reads its header.
const std::string& DemuxerWhitelist() {
  static const std::string list = [] {
    std::string all;
    void* it = nullptr;
    while (const AVInputFormat* f = av_demuxer_iterate(&it)) {
      if (DemuxerRefused(f->name)) continue;
      if (!all.empty()) all += ',';
      all += f->name;
    }
    return all;
  }();
  return list;
}

void LogQuiet() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace

SourceClass SourceClassify(const std::string& name, bool web) {
  SourceClass c;
  const size_t colon = name.find("://");
  if (colon == std::string::npos) {
    // A path; a Windows drive ("C:") is a path too. "file:" without "//".
    const size_t first = name.find(':');
    if (first != std::string::npos && first > 1) {
      const std::string scheme = Lower(name.substr(0, first));
      if (scheme != "file") return c;
    }
    c.kind = SourceKind::Path;
    c.protocols = "file";
    return c;
  }
  const std::string scheme = Lower(name.substr(0, colon));
  if (scheme == "file") {
    c.kind = SourceKind::Path;
    c.protocols = "file";
  } else if (scheme == "rtmp") {
    c.kind = SourceKind::Network;
    c.protocols = "rtmp,tcp";
  } else if (scheme == "udp") {
    c.kind = SourceKind::Network;
    c.protocols = "udp";
  } else if (scheme == "rtsp") {
    c.kind = SourceKind::Network;
    c.protocols = "rtsp,rtp,udp,tcp";
  } else if (scheme == "srt") {
    c.kind = SourceKind::Network;
    c.protocols = "srt";
  } else if (web && (scheme == "http" || scheme == "https")) {
    c.kind = SourceKind::Network;
    c.protocols = "http,https,tcp,tls";
  }
  return c;
}

bool DemuxerRefused(const char* name) {
  if (!name) return true;
  // A list of names ("mov,mp4,...") is refused when any of them is.
  std::string list(name);
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string one = list.substr(start, end - start);
    if (one == "concat" || one == "hls" || one == "applehttp" || one == "dash" || one == "image2" ||
        one == "image2pipe" || one == "ffmetadata" || one == "tee" || one == "imf" || one == "mpl2" || one == "sdp" ||
        one == "rtp")
      return true;
    start = end + 1;
  }
  return false;
}

HRESULT ErrorToHresult(int e) {
  if (e >= 0) return S_OK;
  if (e == AVERROR(ENOENT)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (e == AVERROR(EACCES) || e == AVERROR(EPERM)) return E_ACCESSDENIED;
  if (e == AVERROR_EXIT || e == AVERROR(ETIMEDOUT) || e == AVERROR(ECONNREFUSED) || e == AVERROR(EHOSTUNREACH))
    return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  if (e == AVERROR(ENOMEM)) return E_OUTOFMEMORY;
  if (e == AVERROR_INVALIDDATA || e == AVERROR_EOF || e == AVERROR_DEMUXER_NOT_FOUND) return kUnknownFileType;
  if (e == AVERROR_DECODER_NOT_FOUND || e == AVERROR_PATCHWELCOME) return kUnsupportedStream;
  if (e == AVERROR(EISDIR)) return kUnknownFileType;
  return E_FAIL;
}

Input::~Input() {
  if (ctx_) avformat_close_input(&ctx_);
  if (io_ && bytes_) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  } else if (io_) {
    avio_closep(&io_);  // ours (paths): the demuxer leaves it open
  }
}

int Input::ByteRead(void* opaque, uint8_t* buf, int size) {
  auto* self = static_cast<Input*>(opaque);
  if (self->Aborted()) return AVERROR_EXIT;
  const int n = self->bytes_->Read(buf, size);
  return n == 0 ? AVERROR_EOF : n;
}

int64_t Input::ByteSeek(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<Input*>(opaque);
  return self->bytes_->Seek(offset, whence);
}

HRESULT Input::OpenBytes(std::unique_ptr<ByteSource> bytes, const std::string& name, const InputOptions& options,
                         std::unique_ptr<Input>* out) {
  if (!out) return E_POINTER;
  out->reset();
  if (!bytes) return E_INVALIDARG;
  LogQuiet();
  std::unique_ptr<Input> in(new Input());
  in->name_ = name;
  in->options_ = options;
  in->bytes_ = std::move(bytes);
  const int64_t size = in->bytes_->Seek(0, AVSEEK_SIZE);
  in->fileSize_ = size > 0 ? size : 0;
  if (size == 0) return kUnknownFileType;
  constexpr int kBuffer = 1 << 16;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kBuffer));
  if (!buffer) return E_OUTOFMEMORY;
  in->io_ = avio_alloc_context(buffer, kBuffer, 0, in.get(), &Input::ByteRead, nullptr, &Input::ByteSeek);
  if (!in->io_) {
    av_free(buffer);
    return E_OUTOFMEMORY;
  }
  in->ctx_ = avformat_alloc_context();
  if (!in->ctx_) return E_OUTOFMEMORY;
  in->ctx_->interrupt_callback = AVIOInterruptCB{&Input::InterruptCallback, in.get()};
  in->ctx_->protocol_whitelist = av_strdup("none");
  in->ctx_->format_whitelist = av_strdup(DemuxerWhitelist().c_str());
  in->ctx_->max_analyze_duration = 5 * AV_TIME_BASE;
  in->DeadlineSet(options.openWaitMs);
  const AVInputFormat* format = nullptr;
  const int e = av_probe_input_buffer2(in->io_, &format, name.c_str(), nullptr, 0, 1 << 20);
  if (e < 0 || !format) return e == AVERROR_EXIT ? HRESULT_FROM_WIN32(ERROR_TIMEOUT) : kUnknownFileType;
  if (DemuxerRefused(format->name)) return E_ACCESSDENIED;
  in->ctx_->pb = in->io_;
  in->ctx_->flags |= AVFMT_FLAG_CUSTOM_IO;
  const HRESULT hr = in->OpenDemuxer(name, format);
  if (FAILED(hr)) return hr;
  *out = std::move(in);
  return S_OK;
}

HRESULT Input::OpenDemuxer(const std::string& url, const AVInputFormat* format) {
  AVDictionary* opts = nullptr;
  if (network_) {
    av_dict_set_int(&opts, "rw_timeout", std::max<int64_t>(options_.readWaitMs, 1) * 1000, 0);
    av_dict_set_int(&opts, "timeout", std::max<int64_t>(options_.openWaitMs, 1) * 1000, 0);
  }
  AVFormatContext* ctx = ctx_;
  int e = avformat_open_input(&ctx, url.c_str(), format, &opts);
  av_dict_free(&opts);
  if (e < 0) {
    // avformat_open_input freed the context; our I/O context is ours to close.
    ctx_ = nullptr;
    if (io_ && !bytes_) {
      avio_closep(&io_);
      io_ = nullptr;
    }
    if (e == AVERROR(EINVAL) && !Aborted()) return E_ACCESSDENIED;  // not on the demuxer whitelist
    return Aborted() ? E_ABORT : ErrorToHresult(e);
  }
  ctx_ = ctx;
  if (DemuxerRefused(ctx->iformat->name)) return E_ACCESSDENIED;
  e = avformat_find_stream_info(ctx, nullptr);
  if (e < 0) {
    if (Aborted()) return E_ABORT;
    if (e == AVERROR_EXIT) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    // Some streams may still be usable; an input without any is unknown.
    if (ctx->nb_streams == 0) return kUnknownFileType;
  }
  if (ctx->nb_streams == 0) return kUnknownFileType;
  DeadlineSet(0);
  return S_OK;
}

int Input::InterruptCallback(void* opaque) {
  auto* self = static_cast<Input*>(opaque);
  if (self->abort_.load(std::memory_order_acquire)) return 1;
  const int64_t deadline = self->deadline_.load(std::memory_order_acquire);
  return deadline != 0 && NowNs() > deadline ? 1 : 0;
}

void Input::DeadlineSet(int64_t waitMs) {
  deadline_.store(waitMs > 0 ? NowNs() + waitMs * 1000000 : 0, std::memory_order_release);
}

HRESULT Input::Open(const std::string& name, const InputOptions& options, std::unique_ptr<Input>* out) {
  if (!out) return E_POINTER;
  out->reset();
  if (name.empty() || name.find('\0') != std::string::npos) return E_INVALIDARG;
  LogQuiet();
  const SourceClass source = SourceClassify(name, options.web);
  if (source.kind == SourceKind::Refused) return E_ACCESSDENIED;
  std::unique_ptr<Input> in(new Input());
  in->name_ = name;
  in->options_ = options;
  in->network_ = source.kind == SourceKind::Network;
  in->ctx_ = avformat_alloc_context();
  if (!in->ctx_) return E_OUTOFMEMORY;
  in->ctx_->interrupt_callback = AVIOInterruptCB{&Input::InterruptCallback, in.get()};
  in->ctx_->protocol_whitelist = av_strdup(source.protocols.c_str());
  in->ctx_->format_whitelist = av_strdup(DemuxerWhitelist().c_str());
  in->ctx_->max_analyze_duration = 5 * AV_TIME_BASE;
  in->DeadlineSet(options.openWaitMs);

  const AVInputFormat* format = nullptr;
  std::string url = name;
  if (source.kind == SourceKind::Path) {
    // The path as FFmpeg's file protocol reads it; our own I/O context so
    // that the probe's choice is looked at before any demuxer runs.
    if (url.rfind("file:", 0) != 0) url = "file:" + url;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    AVIOContext* io = nullptr;
    AVIOInterruptCB cb{&Input::InterruptCallback, in.get()};
    int e = avio_open2(&io, url.c_str(), AVIO_FLAG_READ, &cb, &opts);
    av_dict_free(&opts);
    if (e < 0) {
      avformat_free_context(in->ctx_);
      in->ctx_ = nullptr;
      return ErrorToHresult(e);
    }
    const int64_t size = avio_size(io);
    in->fileSize_ = size > 0 ? size : 0;
    if (size == 0) {
      avio_closep(&io);
      avformat_free_context(in->ctx_);
      in->ctx_ = nullptr;
      return kUnknownFileType;
    }
    e = av_probe_input_buffer2(io, &format, url.c_str(), nullptr, 0, 1 << 20);
    if (e < 0 || !format) {
      avio_closep(&io);
      avformat_free_context(in->ctx_);
      in->ctx_ = nullptr;
      return e == AVERROR_EXIT ? HRESULT_FROM_WIN32(ERROR_TIMEOUT) : kUnknownFileType;
    }
    if (DemuxerRefused(format->name)) {
      avio_closep(&io);
      avformat_free_context(in->ctx_);
      in->ctx_ = nullptr;
      return E_ACCESSDENIED;
    }
    in->ctx_->pb = io;
    in->ctx_->flags |= AVFMT_FLAG_CUSTOM_IO;
    in->io_ = io;
  }
  const HRESULT hr = in->OpenDemuxer(url, format);
  if (FAILED(hr)) return hr;
  *out = std::move(in);
  return S_OK;
}

std::vector<int> Input::StreamsOf(AVMediaType type, int program) const {
  std::vector<int> r;
  if (!ctx_) return r;
  if (ctx_->nb_programs > 0 && program >= 0 && program < static_cast<int>(ctx_->nb_programs)) {
    const AVProgram* p = ctx_->programs[program];
    for (unsigned i = 0; i < p->nb_stream_indexes; ++i) {
      const unsigned s = p->stream_index[i];
      if (s < ctx_->nb_streams && ctx_->streams[s]->codecpar->codec_type == type) r.push_back(static_cast<int>(s));
    }
    return r;
  }
  for (unsigned i = 0; i < ctx_->nb_streams; ++i)
    if (ctx_->streams[i]->codecpar->codec_type == type) r.push_back(static_cast<int>(i));
  return r;
}

int Input::ProgramCount() const { return ctx_ ? static_cast<int>(ctx_->nb_programs) : 0; }

std::string Input::ContainerTimecode() const {
  if (!ctx_) return {};
  if (const AVDictionaryEntry* e = av_dict_get(ctx_->metadata, "timecode", nullptr, 0))
    if (e->value && *e->value) return e->value;
  for (unsigned i = 0; i < ctx_->nb_streams; ++i)
    if (const AVDictionaryEntry* e = av_dict_get(ctx_->streams[i]->metadata, "timecode", nullptr, 0))
      if (e->value && *e->value) return e->value;
  return {};
}

HRESULT Input::Read(AVPacket* packet) {
  if (!ctx_ || !packet) return E_POINTER;
  if (Aborted()) return E_ABORT;
  DeadlineSet(options_.readWaitMs);
  const int e = av_read_frame(ctx_, packet);
  DeadlineSet(0);
  if (e >= 0) return S_OK;
  if (Aborted()) return E_ABORT;
  if (e == AVERROR_EOF) return S_FALSE;
  if (e == AVERROR_EXIT) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  // A broken tail reads as the end of what can be read.
  if (!network_ && (e == AVERROR_INVALIDDATA || e == AVERROR(EIO))) return S_FALSE;
  return ErrorToHresult(e);
}

HRESULT Input::Seek(int stream, int64_t ts) {
  if (!ctx_) return E_POINTER;
  if (Aborted()) return E_ABORT;
  DeadlineSet(options_.readWaitMs > 0 ? options_.readWaitMs * 4 : 0);
  int e = av_seek_frame(ctx_, stream, ts, AVSEEK_FLAG_BACKWARD);
  if (e < 0 && !Aborted()) e = avformat_seek_file(ctx_, stream, INT64_MIN, ts, ts, 0);
  DeadlineSet(0);
  if (Aborted()) return E_ABORT;
  return e < 0 ? ErrorToHresult(e) : S_OK;
}

HRESULT Input::SeekStart(int stream) {
  if (!ctx_) return E_POINTER;
  if (Aborted()) return E_ABORT;
  DeadlineSet(options_.readWaitMs > 0 ? options_.readWaitMs * 4 : 0);
  int e = -1;
  // The first byte is the surest start where the container allows it.
  if (!(ctx_->iformat->flags & AVFMT_NO_BYTE_SEEK)) e = av_seek_frame(ctx_, -1, 0, AVSEEK_FLAG_BYTE);
  if (e < 0 && !Aborted()) {
    const AVStream* st = ctx_->streams[stream];
    e = av_seek_frame(ctx_, stream, st->start_time != AV_NOPTS_VALUE ? st->start_time : 0, AVSEEK_FLAG_BACKWARD);
  }
  DeadlineSet(0);
  if (Aborted()) return E_ABORT;
  return e < 0 ? ErrorToHresult(e) : S_OK;
}

}  // namespace caldre::ffmpeg
