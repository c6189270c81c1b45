// Fuzz target of the texts that callers hand to frames: the markup of
// KXPrint and the channel map of KXAVPropsSet. Input: one byte that picks
// the text's use and placement, then the text as UTF-16. Malformed text is
// refused with an HRESULT; nothing may read or write outside the frame's
// buffers, and the audio must still match its format afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audio.h"
#include "frame.h"
#include "textprint.h"

using namespace kxrt;

// fontconfig keeps process-wide caches that it frees only in FcFini.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

K_AV_PROPS Props(eKXCC fcc, int w, int h, int channels) {
  K_AV_PROPS p{};
  p.vidProps.fccType = fcc;
  p.vidProps.nWidth = w;
  p.vidProps.nHeight = h;
  p.vidProps.dblRate = 25;
  p.audProps.nChannels = channels;
  p.audProps.nSamplesPerSec = 48000;
  p.audProps.nBitsPerSample = 16;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const uint8_t mode = data[0];
  std::u16string text((size - 1) / 2, u'\0');
  std::memcpy(text.data(), data + 1, text.size() * 2);

  if ((mode & 1) == 0) {
    // Markup printed into a small picture of a format picked by the mode.
    static const eKXCC kFormats[] = {eKXCC_ARGB32, eKXCC_UYVY, eKXCC_v210, eKXCC_NV12};
    const eKXCC fcc = kFormats[(mode >> 1) & 3];
    K_AV_PROPS p = Props(fcc, 48, PixelFormatIsRGB(fcc) ? -24 : 24, 0);
    FrameRef f;
    if (FAILED(Frame::CreateFromMem(&p, nullptr, 0, nullptr, false, &f))) std::abort();
    const KX_RECT rect{static_cast<double>((mode >> 3) & 3) - 1.0, 0.5, 0, 0, eKXRT_Absolute};
    const double textSize = (mode & 0x20) ? -8.0 : 1.0;
    const eKXTextFlags flags = static_cast<eKXTextFlags>((mode >> 6) & 3);
    PrintOnFrame(f.get(), text, textSize, &rect, flags, (mode & 0x40) ? u"padding=0 bg-color=black(100)" : u"");
    return 0;
  }
  // A channel map over stereo audio, alone or with a new channel count.
  K_AV_PROPS p = Props(eKXCC_UYVY, 16, 2, 2);
  FrameRef f;
  if (FAILED(Frame::CreateFromMem(&p, nullptr, 64, nullptr, false, &f))) std::abort();
  if (mode & 2) {
    p.audProps.nChannels = 1 + (mode >> 2) % 40;  // beyond 32 is refused
    f->AVPropsSet(&p, text);
  } else {
    f->AVPropsSet(nullptr, text);
  }
  K_AV_PROPS got{};
  INT samples = 0, cb = 0;
  f->AVPropsGet(&got, &samples);
  f->AudioGetBytes(&cb, nullptr);
  if (samples > 0 && int64_t{cb} != samples * AudioBlockAlign(got.audProps)) std::abort();
  if (got.audProps.nChannels > kMaxAudioChannels) std::abort();
  return 0;
}
