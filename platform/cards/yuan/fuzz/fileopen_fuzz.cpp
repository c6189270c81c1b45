// libFuzzer target of the Yuan file player: the bytes as a file opened with
// QCAP_OPEN_FILE (regular files, the file protocol, refused demuxers),
// played on a free-running rig clock (as fast as it decodes), its first
// pictures converted as the plug-in converts them (YV12 into UYVY of the
// size the file reported) and its sound taken, then closed. Nothing may
// crash, leak, read out of bounds or run unbounded.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "simcard/process.h"
#include "simcard/rig.h"
#include "yuan/qcap.h"

namespace {

struct Sink {
  std::mutex lock;
  std::condition_variable cv;
  ULONG width = 0, height = 0;
  std::vector<BYTE> uyvy;
  size_t sound = 0;
  int pictures = 0;
};

QRETURN OnVideo(PVOID, double, BYTE* buffer, ULONG bytes, PVOID user) {
  Sink* s = static_cast<Sink*>(user);
  std::lock_guard<std::mutex> g(s->lock);
  const size_t w = s->width, h = s->height;
  if (bytes >= w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2) && w && h) {
    s->uyvy.resize(w * h * 2);
    QCAP_COLORSPACE_YV12_TO_UYVY(buffer, s->width, s->height, 0, s->uyvy.data(), s->width, s->height, 0, FALSE, FALSE);
  }
  ++s->pictures;
  s->cv.notify_all();
  return 0;
}

QRETURN OnAudio(PVOID, double, BYTE* buffer, ULONG bytes, PVOID user) {
  Sink* s = static_cast<Sink*>(user);
  std::lock_guard<std::mutex> g(s->lock);
  volatile BYTE sum = 0;
  for (ULONG i = 0; i < bytes; ++i) sum = static_cast<BYTE>(sum + buffer[i]);
  s->sound += bytes;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool rig = [] {
    std::string error;
    simcard::ProcessRigSet(std::shared_ptr<simcard::Rig>(simcard::Rig::LoadText(R"({"clock": "free", "cards": []})", &error).release()));
    return true;
  }();
  (void)rig;
  char path[] = "/tmp/yuan_fuzz_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 0;
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  Sink sink;
  PVOID file = nullptr;
  ULONG vf = 0, ch = 0, bits = 0, rate = 0, af = 0, vframes = 0, aframes = 0, mframes = 0;
  double fps = 0, duration = 0;
  if (QCAP_OPEN_FILE(path, &file, 0, &vf, &sink.width, &sink.height, &fps, &af, &ch, &bits, &rate, &duration, &vframes,
                     &aframes, &mframes, nullptr, TRUE, FALSE, TRUE) == QCAP_RS_SUCCESSFUL) {
    QCAP_REGISTER_VIDEO_DECODER_FILE_CALLBACK(file, &OnVideo, &sink);
    QCAP_REGISTER_AUDIO_DECODER_FILE_CALLBACK(file, &OnAudio, &sink);
    QCAP_PLAY_FILE(file);
    {
      std::unique_lock<std::mutex> g(sink.lock);
      sink.cv.wait_for(g, std::chrono::milliseconds(300), [&] { return sink.pictures >= 4; });
    }
    QCAP_SET_VIDEO_FILE_MIRROR(file, TRUE, TRUE);
    QCAP_DESTROY_FILE(file);
  }
  unlink(path);
  return 0;
}
