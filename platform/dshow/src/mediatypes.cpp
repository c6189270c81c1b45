// Media types of FFmpeg streams: compressed video as VIDEOINFOHEADER and
// audio as WAVEFORMATEX, each followed by the stream's extradata, with the
// system's subtype where the codec has one (a FOURCC or a wave format tag
// from FFmpeg's RIFF tables, the MPEG video subtypes) and otherwise FFmpeg's
// codec number over our own base. biBitCount of a video type says what the
// decoded pictures hold: 32 alpha, 24 RGB, 20 YUV deeper than 8 bits, 16
// other YUV (the decoder's output choice reads it).
#include <cstring>

#include <mmreg.h>

#include "internal.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace caldre::dshow {
namespace {

constexpr ULONG kMaxExtradata = 1 << 20;

GUID PrivateSubtype(AVCodecID id) {
  GUID g = MEDIASUBTYPE_CaldreCodecBase;
  g.Data1 = static_cast<DWORD>(id);
  return g;
}

bool IsTagBase(const GUID& g) {
  return g.Data2 == 0x0000 && g.Data3 == 0x0010 && std::memcmp(g.Data4, MEDIASUBTYPE_PCM.Data4, 8) == 0;
}

WORD PictureBits(int format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
  if (!d) return 16;
  if (d->flags & AV_PIX_FMT_FLAG_ALPHA) return 32;
  if (d->flags & AV_PIX_FMT_FLAG_RGB) return 24;
  return d->comp[0].depth > 8 ? 20 : 16;
}

}  // namespace

HRESULT StreamMediaType(const AVStream* st, bool rawDv, CMediaType* out) {
  const AVCodecParameters* par = st->codecpar;
  const ULONG extra = par->extradata && par->extradata_size > 0 ? static_cast<ULONG>(par->extradata_size) : 0;
  if (extra > kMaxExtradata) return VFW_E_INVALIDMEDIATYPE;
  if (rawDv) {
    // A raw DV file: one interleaved stream of whole DV frames.
    MediaTypeReinit(out, MEDIATYPE_Interleaved, MEDIASUBTYPE_dvsd);
    out->formattype = FORMAT_DvInfo;
    // The sample size says the system: 144000 bytes a frame for 625/50,
    // 120000 for 525/60 (the DV splitter reads the picture size from it).
    out->bFixedSizeSamples = TRUE;
    const bool pal = par->height == 576 || par->height == 288;
    out->lSampleSize = pal ? 144000 : 120000;
    return out->FormatSet(nullptr, 32) ? S_OK : E_OUTOFMEMORY;  // DVINFO: the packs are not needed here
  }
  if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    GUID sub;
    if (par->codec_id == AV_CODEC_ID_MPEG2VIDEO) sub = MEDIASUBTYPE_MPEG2_VIDEO;
    else if (par->codec_id == AV_CODEC_ID_MPEG1VIDEO) sub = MEDIASUBTYPE_MPEG1Payload;
    else if (par->codec_id == AV_CODEC_ID_H264) sub = MEDIASUBTYPE_H264;
    else if (par->codec_id == AV_CODEC_ID_DVVIDEO) sub = MEDIASUBTYPE_dvsd;
    else if (par->codec_id == AV_CODEC_ID_MJPEG) sub = MEDIASUBTYPE_MJPG;
    else {
      const AVCodecTag* tables[] = {avformat_get_riff_video_tags(), nullptr};
      const unsigned tag = av_codec_get_tag(tables, par->codec_id);
      sub = tag > 0xFFFF ? MediaSubtypeFromFourcc(tag) : PrivateSubtype(par->codec_id);
    }
    MediaTypeReinit(out, MEDIATYPE_Video, sub);
    out->formattype = FORMAT_VideoInfo;
    out->bFixedSizeSamples = FALSE;
    out->bTemporalCompression = TRUE;
    out->lSampleSize = 0;
    if (!out->FormatSet(nullptr, sizeof(VIDEOINFOHEADER) + extra)) return E_OUTOFMEMORY;
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(out->pbFormat);
    vih->rcSource = RECT{0, 0, par->width, par->height};
    vih->rcTarget = vih->rcSource;
    vih->dwBitRate = static_cast<DWORD>(par->bit_rate > 0 && par->bit_rate < 0xFFFFFFFF ? par->bit_rate : 0);
    AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) vih->AvgTimePerFrame = av_rescale(10000000, rate.den, rate.num);
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = par->width;
    vih->bmiHeader.biHeight = par->height;
    vih->bmiHeader.biPlanes = 1;
    vih->bmiHeader.biBitCount = PictureBits(par->format);
    vih->bmiHeader.biCompression = sub.Data1;
    if (extra) std::memcpy(out->pbFormat + sizeof(VIDEOINFOHEADER), par->extradata, extra);
    return S_OK;
  }
  if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
    const int channels = par->ch_layout.nb_channels;
    if (channels <= 0 || channels > 0xFFFF || par->sample_rate <= 0) return VFW_E_INVALIDMEDIATYPE;
    WORD tag = 0;
    WORD bits = static_cast<WORD>(par->bits_per_coded_sample);
    switch (par->codec_id) {
      case AV_CODEC_ID_PCM_U8:
        tag = WAVE_FORMAT_PCM;
        bits = 8;
        break;
      case AV_CODEC_ID_PCM_S16LE:
        tag = WAVE_FORMAT_PCM;
        bits = 16;
        break;
      case AV_CODEC_ID_PCM_S24LE:
        tag = WAVE_FORMAT_PCM;
        bits = 24;
        break;
      case AV_CODEC_ID_PCM_S32LE:
        tag = WAVE_FORMAT_PCM;
        bits = 32;
        break;
      case AV_CODEC_ID_PCM_F32LE:
        tag = WAVE_FORMAT_IEEE_FLOAT;
        bits = 32;
        break;
      case AV_CODEC_ID_PCM_F64LE:
        tag = WAVE_FORMAT_IEEE_FLOAT;
        bits = 64;
        break;
      default: {
        const AVCodecTag* tables[] = {avformat_get_riff_audio_tags(), nullptr};
        const unsigned t = av_codec_get_tag(tables, par->codec_id);
        // PCM tags of FFmpeg's table name little-endian PCM only (handled above).
        if (t > 0 && t < 0xFFFF && t != WAVE_FORMAT_PCM && t != WAVE_FORMAT_IEEE_FLOAT) tag = static_cast<WORD>(t);
      }
    }
    const GUID sub = tag ? MediaSubtypeFromFourcc(tag) : PrivateSubtype(par->codec_id);
    MediaTypeReinit(out, MEDIATYPE_Audio, sub);
    out->formattype = FORMAT_WaveFormatEx;
    if (!out->FormatSet(nullptr, sizeof(WAVEFORMATEX) + extra)) return E_OUTOFMEMORY;
    auto* wf = reinterpret_cast<WAVEFORMATEX*>(out->pbFormat);
    wf->wFormatTag = tag;
    wf->nChannels = static_cast<WORD>(channels);
    wf->nSamplesPerSec = static_cast<DWORD>(par->sample_rate);
    wf->wBitsPerSample = bits;
    if (tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_IEEE_FLOAT) {
      wf->nBlockAlign = static_cast<WORD>(channels * bits / 8);
      wf->nAvgBytesPerSec = wf->nBlockAlign * wf->nSamplesPerSec;
      out->bFixedSizeSamples = TRUE;
      out->lSampleSize = wf->nBlockAlign;
    } else {
      wf->nBlockAlign = static_cast<WORD>(par->block_align > 0 && par->block_align < 0xFFFF ? par->block_align : 1);
      wf->nAvgBytesPerSec = static_cast<DWORD>(par->bit_rate > 0 ? par->bit_rate / 8 : 0);
      out->bFixedSizeSamples = FALSE;
      out->lSampleSize = 0;
    }
    wf->cbSize = static_cast<WORD>(extra > 0xFFFF ? 0 : extra);
    if (extra && extra <= 0xFFFF) std::memcpy(out->pbFormat + sizeof(WAVEFORMATEX), par->extradata, extra);
    return S_OK;
  }
  return VFW_E_INVALIDMEDIATYPE;
}

AVCodecID CodecOfMediaType(const AM_MEDIA_TYPE& mt) {
  const GUID& sub = mt.subtype;
  if (sub.Data2 == MEDIASUBTYPE_CaldreCodecBase.Data2 && sub.Data3 == MEDIASUBTYPE_CaldreCodecBase.Data3 &&
      std::memcmp(sub.Data4, MEDIASUBTYPE_CaldreCodecBase.Data4, 8) == 0)
    return avcodec_descriptor_get(static_cast<AVCodecID>(sub.Data1)) ? static_cast<AVCodecID>(sub.Data1)
                                                                     : AV_CODEC_ID_NONE;
  if (mt.majortype == MEDIATYPE_Video) {
    if (sub == MEDIASUBTYPE_MPEG2_VIDEO) return AV_CODEC_ID_MPEG2VIDEO;
    if (sub == MEDIASUBTYPE_MPEG1Payload || sub == MEDIASUBTYPE_MPEG1Video) return AV_CODEC_ID_MPEG1VIDEO;
    if (!IsTagBase(sub)) return AV_CODEC_ID_NONE;
    const AVCodecTag* tables[] = {avformat_get_riff_video_tags(), nullptr};
    return av_codec_get_id(tables, sub.Data1);
  }
  if (mt.majortype == MEDIATYPE_Audio) {
    if (!IsTagBase(sub) || sub.Data1 > 0xFFFF) return AV_CODEC_ID_NONE;
    const WAVEFORMATEX* wf = mt.formattype == FORMAT_WaveFormatEx && mt.cbFormat >= sizeof(WAVEFORMATEX)
                                 ? reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat)
                                 : nullptr;
    const int bits = wf ? wf->wBitsPerSample : 16;
    if (sub.Data1 == WAVE_FORMAT_PCM) {
      switch (bits) {
        case 8: return AV_CODEC_ID_PCM_U8;
        case 16: return AV_CODEC_ID_PCM_S16LE;
        case 24: return AV_CODEC_ID_PCM_S24LE;
        case 32: return AV_CODEC_ID_PCM_S32LE;
        default: return AV_CODEC_ID_NONE;
      }
    }
    if (sub.Data1 == WAVE_FORMAT_IEEE_FLOAT) return bits == 64 ? AV_CODEC_ID_PCM_F64LE : AV_CODEC_ID_PCM_F32LE;
    const AVCodecTag* tables[] = {avformat_get_riff_audio_tags(), nullptr};
    return av_codec_get_id(tables, sub.Data1);
  }
  return AV_CODEC_ID_NONE;
}

HRESULT CodecParametersOf(const AM_MEDIA_TYPE& mt, AVCodecParameters* par) {
  const AVCodecID id = CodecOfMediaType(mt);
  if (id == AV_CODEC_ID_NONE) return VFW_E_TYPE_NOT_ACCEPTED;
  par->codec_id = id;
  const BYTE* extra = nullptr;
  ULONG extraSize = 0;
  if (mt.majortype == MEDIATYPE_Video) {
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    if (mt.formattype != FORMAT_VideoInfo || !mt.pbFormat || mt.cbFormat < sizeof(VIDEOINFOHEADER))
      return VFW_E_TYPE_NOT_ACCEPTED;
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
    const LONG h = vih->bmiHeader.biHeight < 0 ? -vih->bmiHeader.biHeight : vih->bmiHeader.biHeight;
    if (vih->bmiHeader.biWidth <= 0 || h <= 0 || vih->bmiHeader.biWidth > 16384 || h > 16384)
      return VFW_E_TYPE_NOT_ACCEPTED;
    par->width = vih->bmiHeader.biWidth;
    par->height = h;
    par->codec_tag = vih->bmiHeader.biCompression;
    extra = mt.pbFormat + sizeof(VIDEOINFOHEADER);
    extraSize = mt.cbFormat - sizeof(VIDEOINFOHEADER);
  } else {
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    if (mt.formattype != FORMAT_WaveFormatEx || !mt.pbFormat || mt.cbFormat < sizeof(WAVEFORMATEX))
      return VFW_E_TYPE_NOT_ACCEPTED;
    const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
    if (wf->nChannels == 0 || wf->nChannels > 64 || wf->nSamplesPerSec == 0) return VFW_E_TYPE_NOT_ACCEPTED;
    av_channel_layout_uninit(&par->ch_layout);
    av_channel_layout_default(&par->ch_layout, wf->nChannels);
    par->sample_rate = static_cast<int>(wf->nSamplesPerSec);
    par->block_align = wf->nBlockAlign;
    par->bits_per_coded_sample = wf->wBitsPerSample;
    par->bit_rate = int64_t{wf->nAvgBytesPerSec} * 8;
    par->codec_tag = wf->wFormatTag;
    // cbSize is data from outside: never past the block.
    const ULONG room = mt.cbFormat - sizeof(WAVEFORMATEX);
    extra = mt.pbFormat + sizeof(WAVEFORMATEX);
    extraSize = wf->cbSize < room ? wf->cbSize : room;
    if (wf->wFormatTag == WAVE_FORMAT_EXTENSIBLE) extraSize = 0;
  }
  if (extraSize > kMaxExtradata) return VFW_E_TYPE_NOT_ACCEPTED;
  if (extraSize) {
    par->extradata = static_cast<uint8_t*>(av_mallocz(extraSize + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) return E_OUTOFMEMORY;
    std::memcpy(par->extradata, extra, extraSize);
    par->extradata_size = static_cast<int>(extraSize);
  }
  return S_OK;
}

}  // namespace caldre::dshow
