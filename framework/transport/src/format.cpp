// The output computation and the format helpers.
#include "transport/format.h"

#include <proptree/valueparse.h>

bool VidPropsIsSD(const K_VID_PROPS* p) {
  if (!p) return false;
  const INT32 h = p->nHeight < 0 ? -p->nHeight : p->nHeight;
  if (p->nWidth == 720 && (h == 576 || h == 486 || h == 480)) return true;
  return VideoFormatSizeClassGet(static_cast<INT32>(p->eVideoFormat) % 256) == 0;
}

int AVPropsValidity(const K_AV_PROPS* r, bool strict) {
  if (!r) return 0;
  return (VidPropsCheck(&r->vidProps, true) ? 1 : 0) + (AudPropsCheck(&r->audProps, strict) ? 2 : 0);
}

int AVPropsCompare(const K_AV_PROPS* a, const K_AV_PROPS* b, INT32 level) {
  const bool video = VideoPropsEqual(a ? &a->vidProps : nullptr, b ? &b->vidProps : nullptr, level, 0);
  bool audio;
  if (!a || !b) audio = a == b;
  else
    audio = a->audProps.nChannels == b->audProps.nChannels && a->audProps.nBitsPerSample == b->audProps.nBitsPerSample &&
            a->audProps.nSamplesPerSec == b->audProps.nSamplesPerSec;
  if (video && audio) return 1;
  if (audio) return -1;
  if (video) return -2;
  return -3;
}

void VideoOverrideApply(K_VID_PROPS* t, const K_VID_PROPS* o) {
  if (!t || !o) return;
  switch (o->eInterlace) {
    case eKI_Inverse:
      if (t->eInterlace == eKI_Field1First) t->eInterlace = eKI_Field2First;
      else if (t->eInterlace == eKI_Field2First) t->eInterlace = eKI_Field1First;
      t->eVideoFormat = eKVF_Custom;
      break;
    case eKI_OneField:
      t->eInterlace = eKI_Field1First;
      t->eVideoFormat = eKVF_Custom;
      break;
    case eKI_Default:
    case eKI_Progressive:
      break;
    default:
      if (t->dblRate < 35.0) {
        t->eInterlace = o->eInterlace;
        t->eVideoFormat = eKVF_Custom;
      }
      break;
  }
  if (o->nAspectX != 0 && o->nAspectY != 0) {
    t->nAspectX = o->nAspectX;
    t->nAspectY = o->nAspectY;
  }
  if (o->eScaleType != 0) t->eScaleType = o->eScaleType;
  if (o->dblRate != 0) {
    t->dblRate = o->dblRate;
    t->eVideoFormat = eKVF_Custom;
  }
  auto rgb32 = [](UINT32 f) { return f == eKXCC_RGB32 || f == eKXCC_ARGB32; };
  auto uyvy = [](UINT32 f) { return f == eKXCC_HDYC || f == eKXCC_UYVY; };
  if (t->fccType != o->fccType && ((rgb32(t->fccType) && rgb32(o->fccType)) || (uyvy(t->fccType) && uyvy(o->fccType))))
    t->fccType = o->fccType;
}

int OutputFormatUpdate(FormatPart& part, K_AV_PROPS* in, K_AV_PROPS* out) {
  if (in) {
    SynchroGuard g(part.lock, true);
    if (VidPropsCheck(&in->vidProps, true)) part.input.vidProps = in->vidProps;
    if (AudPropsCheck(&in->audProps, true)) part.input.audProps = in->audProps;
  }
  SynchroGuard g(part.lock, false);
  K_AV_PROPS local;
  K_AV_PROPS* source = in ? in : &local;
  if (!in) local = part.input;
  VideoOverrideApply(&source->vidProps, &part.override);
  K_AV_PROPS result = *source;
  int bits = 0;
  if (VidPropsCheck(&part.convert.vidProps, false)) {
    bits |= 1;
    K_VID_PROPS merged;
    VideoPropsMerge(&merged, &part.convert.vidProps, &source->vidProps);
    result.vidProps = merged;
  }
  if (part.override.eInterlace == eKI_OneField) {
    result.vidProps.eInterlace = eKI_Progressive;
    bits |= 1;
  }
  K_VID_PROPS copy = source->vidProps;
  if (FourccEqual(source->vidProps.fccType, result.vidProps.fccType, true)) copy.fccType = result.vidProps.fccType;
  if (VideoPropsEqual(&result.vidProps, &copy, 0, 0)) {
    result.vidProps.nRowBytes = source->vidProps.nRowBytes;
    bits &= ~1;
  }
  const K_AUD_PROPS& c = part.convert.audProps;
  if (c.nTrackSplitBits > 0 || (c.nChannels != 0 && c.nChannels != result.audProps.nChannels)) {
    bits |= 2;
    result.audProps.nTrackSplitBits = c.nTrackSplitBits;
  }
  if (c.nChannels != 0) {
    bits |= 2;
    result.audProps.nChannels = c.nChannels;
  }
  if (c.nBitsPerSample != 0) {
    bits |= 2;
    result.audProps.nBitsPerSample = c.nBitsPerSample;
  }
  if (c.nSamplesPerSec > 0) {
    bits |= 2;
    result.audProps.nSamplesPerSec = c.nSamplesPerSec;
  }
  if (result.audProps.nChannels == source->audProps.nChannels &&
      result.audProps.nBitsPerSample == source->audProps.nBitsPerSample &&
      result.audProps.nSamplesPerSec == source->audProps.nSamplesPerSec)
    bits &= ~2;
  VidPropsComplete(&result.vidProps, false);
  if (out) *out = result;
  return bits;
}
