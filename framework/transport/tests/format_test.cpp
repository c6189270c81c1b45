// The format part: lists, names, sets and gets of the four slots, the
// composer's variant, and the output computation.
#include <gtest/gtest.h>

#include "transport/format.h"
#include "transporttest.h"

using namespace ttest;

namespace {

template <class Traits>
class ATL_NO_VTABLE CFormatOwner : public CComObjectRootEx<CComMultiThreadModel>,
                                   public IKPropsImpl<CFormatOwner<Traits>, IKPropsDual>,
                                   public IKFormatImpl<CFormatOwner<Traits>, Traits> {
 public:
  BEGIN_COM_MAP(CFormatOwner)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKFormat)
  END_COM_MAP()
  static CComPtr<CComObject<CFormatOwner>> Make() {
    CComObject<CFormatOwner>* o = nullptr;
    CComObject<CFormatOwner>::CreateInstance(&o);
    return CComPtr<CComObject<CFormatOwner>>(o);
  }
};
using CFileLike = CFormatOwner<FormatTraitsDefault>;
using CComposerLike = CFormatOwner<FormatTraitsComposer>;

K_VID_PROPS Standard(int format) {
  K_VID_PROPS v{};
  v.eVideoFormat = static_cast<eKVideoFormat>(format);
  return v;
}

std::u16string Name(BSTR b) { return b ? std::u16string(b) : u"(null)"; }

class Format : public ::testing::Test {
 protected:
  void SetUp() override { ComEnter(); }
};

TEST_F(Format, ListsAndNames) {
  auto file = CFileLike::Make();
  auto composer = CComposerLike::Make();
  INT n = 0;
  EXPECT_EQ(composer->FormatVideoGetCount(eKFT_Convert, &n), S_OK);
  EXPECT_EQ(n, 94);
  EXPECT_EQ(file->FormatVideoGetCount(eKFT_Convert, &n), S_OK);
  EXPECT_EQ(n, 95);
  EXPECT_EQ(file->FormatAudioGetCount(eKFT_Output, &n), S_OK);
  EXPECT_EQ(n, 191);
  EXPECT_EQ(file->FormatVideoGetCount(static_cast<eKFormatType>(4), &n), E_INVALIDARG);
  K_VID_PROPS v{};
  CComBSTR name;
  EXPECT_EQ(file->FormatVideoGetByIndex(eKFT_Convert, 0, &v, &name), S_OK);
  EXPECT_EQ(Name(name), u"<Auto/Not Specified>");
  name.Empty();
  EXPECT_EQ(file->FormatVideoGetByIndex(eKFT_Convert, 94, &v, &name), S_OK);
  EXPECT_EQ(Name(name), u"<None>");
  EXPECT_EQ(composer->FormatVideoGetByIndex(eKFT_Convert, 94, &v, nullptr), S_FALSE);
  name.Empty();
  EXPECT_EQ(file->FormatVideoGetByIndex(eKFT_Convert, eKVF_PAL, &v, &name), S_OK);
  EXPECT_EQ(Name(name), u"PAL UYVY 720x576@25.00iT 4:3");
  struct AudioEntry {
    int index;
    K_AUD_PROPS props;
  };
  const AudioEntry entries[] = {{1, {2, 48000, 16, 0}},  {9, {1, 48000, 16, 0}},  {10, {2, 44100, 16, 0}},
                                {64, {2, 48000, -32, 0}}, {127, {2, 48000, 32, 0}}, {189, {1, 8000, 32, 0}},
                                {190, {-1, 0, 0, 0}}};
  for (const AudioEntry& e : entries) {
    K_AUD_PROPS a{};
    EXPECT_EQ(file->FormatAudioGetByIndex(eKFT_Convert, e.index, &a, nullptr), S_OK);
    EXPECT_EQ(a.nChannels, e.props.nChannels) << e.index;
    EXPECT_EQ(a.nSamplesPerSec, e.props.nSamplesPerSec) << e.index;
    EXPECT_EQ(a.nBitsPerSample, e.props.nBitsPerSample) << e.index;
  }
  EXPECT_EQ(file->FormatAudioGetByIndex(eKFT_Convert, 191, nullptr, nullptr), S_FALSE);
}

TEST_F(Format, VideoSetsAndGets) {
  auto file = CFileLike::Make();
  // A custom format is appended to the list until the next count.
  K_VID_PROPS custom{};
  custom.fccType = eKXCC_UYVY;
  custom.nWidth = 1000;
  custom.nHeight = 500;
  custom.dblRate = 25;
  EXPECT_EQ(file->FormatVideoSet(eKFT_Convert, &custom), S_OK);
  INT index = -7;
  K_VID_PROPS got{};
  file->FormatVideoGet(eKFT_Convert, &got, &index, nullptr);
  EXPECT_EQ(index, 95);
  INT n = 0;
  file->FormatVideoGetCount(eKFT_Convert, &n);
  EXPECT_EQ(n, 95);
  file->FormatVideoGet(eKFT_Convert, &got, &index, nullptr);
  EXPECT_EQ(index, -1);
  // Setting a standard format twice.
  const K_VID_PROPS hd50i = Standard(14);
  EXPECT_EQ(file->FormatVideoSet(eKFT_Convert, &hd50i), S_OK);
  EXPECT_EQ(file->FormatVideoSet(eKFT_Convert, &hd50i), S_FALSE);
  // Default pixel format: the conversion's label follows the size.
  file->FormatVideoGet(eKFT_Convert, &got, nullptr, nullptr);
  EXPECT_EQ(got.fccType, eKXCC_HDYC);
  const K_VID_PROPS pal = Standard(eKVF_PAL);
  EXPECT_EQ(file->FormatVideoSet(eKFT_Convert, &pal), S_OK);
  file->FormatVideoGet(eKFT_Convert, &got, nullptr, nullptr);
  EXPECT_EQ(got.fccType, eKXCC_UYVY);
  EXPECT_EQ(file->FormatVideoSet(eKFT_Convert, &hd50i), S_OK);
  file->FormatVideoGet(eKFT_Convert, &got, nullptr, nullptr);
  EXPECT_EQ(got.fccType, eKXCC_HDYC);
  K_VID_PROPS palYuy2 = Standard(eKVF_PAL);
  palYuy2.fccType = eKXCC_YUY2;  // a given pixel format is never relabelled
  EXPECT_EQ(file->FormatVideoSet(eKFT_Convert, &palYuy2), S_OK);
  file->FormatVideoGet(eKFT_Convert, &got, nullptr, nullptr);
  EXPECT_EQ(got.fccType, eKXCC_YUY2);
  // Pixel formats objects do not convert to; planar NV12 only with the GPU pipeline.
  K_VID_PROPS i420 = custom;
  i420.fccType = eKXCC_I420;
  EXPECT_EQ(file->FormatVideoSet(eKFT_Convert, &i420), VFW_E_TYPE_NOT_ACCEPTED);
  i420.fccType = eKXCC_NV12;
  EXPECT_EQ(file->FormatVideoSet(eKFT_Convert, &i420), VFW_E_TYPE_NOT_ACCEPTED);
  // RGB formats are stored top-down.
  K_VID_PROPS rgb = custom;
  rgb.fccType = eKXCC_RGB32;
  EXPECT_EQ(file->FormatVideoSet(eKFT_Convert, &rgb), S_OK);
  file->FormatVideoGet(eKFT_Convert, &got, nullptr, nullptr);
  EXPECT_EQ(got.nHeight, -500);
  // Slots: the output cannot be set here; the override's index is left alone.
  EXPECT_EQ(file->FormatVideoSet(eKFT_Output, &custom), E_INVALIDARG);
  index = 42;
  EXPECT_EQ(file->FormatVideoGet(eKFT_Override, &got, &index, nullptr), S_FALSE);
  EXPECT_EQ(index, 42);
  EXPECT_EQ(file->FormatVideoSet(eKFT_Convert, nullptr), S_OK);  // clears the slot
  EXPECT_EQ(file->FormatVideoGet(eKFT_Convert, &got, nullptr, nullptr), S_FALSE);
}

TEST_F(Format, ComposerVariantAndAudio) {
  auto composer = CComposerLike::Make();
  K_VID_PROPS off{};
  off.eVideoFormat = eKVF_Disabled;
  EXPECT_EQ(composer->FormatVideoSet(eKFT_Convert, &off), VFW_E_TYPE_NOT_ACCEPTED);
  EXPECT_EQ(composer->FormatVideoSet(eKFT_Convert, nullptr), E_INVALIDARG);
  const K_VID_PROPS hd50i = Standard(14);
  EXPECT_EQ(composer->FormatVideoSet(eKFT_Output, &hd50i), S_OK);  // means the conversion slot
  K_VID_PROPS got{};
  EXPECT_EQ(composer->FormatVideoGet(eKFT_Convert, &got, nullptr, nullptr), S_OK);
  EXPECT_EQ(got.nWidth, 1920);

  auto file = CFileLike::Make();
  const K_AUD_PROPS stereo{2, 48000, 16, 0};
  EXPECT_EQ(file->FormatAudioSet(eKFT_Override, &stereo), E_INVALIDARG);
  EXPECT_EQ(file->FormatAudioGet(eKFT_Override, nullptr, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(file->FormatAudioSet(eKFT_Convert, &stereo), S_OK);
  EXPECT_EQ(file->FormatAudioSet(eKFT_Convert, &stereo), S_FALSE);
  K_AUD_PROPS a{};
  INT index = -7;
  CComBSTR name;
  EXPECT_EQ(file->FormatAudioGet(eKFT_Convert, &a, &index, &name), S_OK);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(Name(name), u"48000 Hz, 2 Ch, 16-bit");
  EXPECT_EQ(file->FormatAudioSet(eKFT_Convert, nullptr), S_OK);
  EXPECT_EQ(file->FormatAudioSet(eKFT_Convert, nullptr), S_FALSE);
}

K_AV_PROPS Input(double rate, eKXCC fcc = eKXCC_HDYC, int width = 1920, int height = 1080) {
  K_AV_PROPS p{};
  p.vidProps.fccType = fcc;
  p.vidProps.nWidth = width;
  p.vidProps.nHeight = height;
  p.vidProps.nRowBytes = width * 2 + 64;
  p.vidProps.dblRate = rate;
  p.vidProps.eInterlace = eKI_Progressive;
  p.audProps = {2, 44100, 16, 0};
  return p;
}

TEST_F(Format, OutputComputation) {
  FormatPart part;
  K_AV_PROPS in = Input(25), out{};
  EXPECT_EQ(OutputFormatUpdate(part, &in, &out), 0);  // nothing but the input
  EXPECT_EQ(out.vidProps.nWidth, 1920);
  EXPECT_EQ(out.vidProps.nRowBytes, 1920 * 2 + 64);
  // A label of the same samples is no conversion; the input's row bytes stay.
  part.convert.vidProps.fccType = eKXCC_UYVY;
  EXPECT_EQ(OutputFormatUpdate(part, &in, &out) & 1, 0);
  EXPECT_EQ(out.vidProps.fccType, eKXCC_UYVY);
  EXPECT_EQ(out.vidProps.nRowBytes, 1920 * 2 + 64);
  // Another size is.
  part.convert.vidProps = K_VID_PROPS{};
  part.convert.vidProps.nWidth = 1280;
  part.convert.vidProps.nHeight = 720;
  in = Input(25);
  EXPECT_EQ(OutputFormatUpdate(part, &in, &out) & 1, 1);
  EXPECT_EQ(out.vidProps.nWidth, 1280);
  EXPECT_EQ(out.vidProps.fccType, eKXCC_HDYC);
  EXPECT_EQ(out.vidProps.dblRate, 25.0);
  part.convert.vidProps = K_VID_PROPS{};
  // Override of the field order: only at interlaceable rates.
  part.override.eInterlace = eKI_Field2First;
  in = Input(25);
  OutputFormatUpdate(part, &in, &out);
  EXPECT_EQ(in.vidProps.eInterlace, eKI_Field2First);
  EXPECT_EQ(in.vidProps.eVideoFormat, eKVF_Custom);
  in = Input(50);
  OutputFormatUpdate(part, &in, &out);
  EXPECT_EQ(in.vidProps.eInterlace, eKI_Progressive);
  // One field: the input is marked field 1 first, the output progressive.
  part.override.eInterlace = eKI_OneField;
  in = Input(25);
  EXPECT_EQ(OutputFormatUpdate(part, &in, &out) & 1, 1);
  EXPECT_EQ(in.vidProps.eInterlace, eKI_Field1First);
  EXPECT_EQ(out.vidProps.eInterlace, eKI_Progressive);
  // A rate override.
  part.override = K_VID_PROPS{};
  part.override.dblRate = 30.0;
  in = Input(29.97);
  OutputFormatUpdate(part, &in, &out);
  EXPECT_EQ(in.vidProps.dblRate, 30.0);
  EXPECT_EQ(out.vidProps.dblRate, 30.0);
  part.override = K_VID_PROPS{};
  // Audio: a rate alone.
  part.convert.audProps = {0, 48000, 0, 0};
  in = Input(25);
  EXPECT_EQ(OutputFormatUpdate(part, &in, &out) & 2, 2);
  EXPECT_EQ(out.audProps.nSamplesPerSec, 48000);
  EXPECT_EQ(out.audProps.nChannels, 2);
  in.audProps.nSamplesPerSec = 48000;
  EXPECT_EQ(OutputFormatUpdate(part, &in, &out) & 2, 0);
  // Disabled audio.
  part.convert.audProps = {-1, 0, 0, 0};
  EXPECT_EQ(OutputFormatUpdate(part, &in, &out) & 2, 2);
  EXPECT_EQ(out.audProps.nChannels, -1);
  // Without a new input: the stored one (raw, before the override).
  EXPECT_EQ(OutputFormatUpdate(part, nullptr, &out) & 2, 2);
  EXPECT_EQ(out.vidProps.nWidth, 1920);
}

TEST(FormatHelpers, CompareAndValidity) {
  K_AV_PROPS a = Input(25), b = Input(25);
  EXPECT_EQ(AVPropsCompare(&a, &b, 0), 1);
  b.audProps.nChannels = 6;
  EXPECT_EQ(AVPropsCompare(&a, &b, 0), -2);
  b.vidProps.nWidth = 1280;
  EXPECT_EQ(AVPropsCompare(&a, &b, 0), -3);
  b = a;
  b.vidProps.nWidth = 1280;
  EXPECT_EQ(AVPropsCompare(&a, &b, 0), -1);
  EXPECT_EQ(AVPropsValidity(&a, true), 3);
  EXPECT_EQ(AVPropsValidity(nullptr, true), 0);
  K_VID_PROPS sd{};
  sd.nWidth = 720;
  sd.nHeight = -486;
  EXPECT_TRUE(VidPropsIsSD(&sd));
  EXPECT_FALSE(VidPropsIsSD(&a.vidProps));
}

}  // namespace
