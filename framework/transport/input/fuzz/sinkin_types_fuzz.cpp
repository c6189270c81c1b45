// Media types from an upstream filter, as the sink input's pins read them:
// the first byte picks the major and format type, the next the subtype, the
// rest is the format block, held in a buffer of exactly its size so that a
// read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <dshow.h>
#include <dvdmedia.h>
#include <mmreg.h>
#include <transport/sinkin.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const GUID subtypes[] = {MEDIASUBTYPE_UYVY, MEDIASUBTYPE_YUY2, MEDIASUBTYPE_v210, MEDIASUBTYPE_RGB32,
                                  MEDIASUBTYPE_RGB24, MEDIASUBTYPE_ARGB32, MEDIASUBTYPE_MJPG, MEDIASUBTYPE_PCM};
  AM_MEDIA_TYPE mt{};
  switch (data[0] % 3) {
    case 0: mt.majortype = MEDIATYPE_Video, mt.formattype = FORMAT_VideoInfo; break;
    case 1: mt.majortype = MEDIATYPE_Video, mt.formattype = FORMAT_VideoInfo2; break;
    default: mt.majortype = MEDIATYPE_Audio, mt.formattype = FORMAT_WaveFormatEx; break;
  }
  mt.subtype = subtypes[data[1] % (sizeof(subtypes) / sizeof(subtypes[0]))];
  std::vector<BYTE> block(data + 2, data + size);
  mt.cbFormat = static_cast<ULONG>(block.size());
  mt.pbFormat = block.empty() ? nullptr : block.data();
  SinkVideoDescription d;
  VideoTypeDescribe(&mt, &d);
  VideoAvgTimePerFrame(&mt);
  VideoTypeValidate(&mt);
  K_VID_PROPS v{};
  VidPropsFromMediaType(&mt, &v, 0, nullptr);
  AudioTypeCheck(&mt, WAVE_FORMAT_PCM);
  AudioTypeCheck(&mt, WAVE_FORMAT_EXTENSIBLE);
  WAVEFORMATEX wf;
  SinkWaveFormatRead(&mt, &wf);
  K_AUD_PROPS a{};
  AudPropsFromMediaType(&mt, &a);
  return 0;
}
