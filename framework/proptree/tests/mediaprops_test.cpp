// Media formats as attributes of a property node.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "proptree/mediaprops.h"
#include "proptree/nodepath.h"
#include "proptree/xmltext.h"

using namespace XMLParse;

namespace {

uint32_t Fcc(const char* s) {
  uint32_t v;
  std::memcpy(&v, s, 4);
  return v;
}

std::string Xml(CoXMLNode* n) {
  std::u16string t;
  NodeWriteXml(n, t, -1);
  return std::string(t.begin(), t.end());
}

TEST(MediaProps, VideoFromNode) {
  struct Case {
    const char16_t* attrs;
    bool keep;
    int width, height;
    double rate;
    int interlace;
    uint32_t fcc;
    int scale;
  } cases[] = {
      {u"video_format=HD1080-50i", false, 1920, 1080, 25, 1, 0, 0},
      {u"video_format=HD1080-50i width=1280", false, 1280, 1080, 25, 1, 0, 0},
      {u"video_format=HD1080-50i width=640 height=480", true, 640, 480, 0, 0, 0, 0},
      {u"pixel_format=YUY2 colorspace=UYVY width=8 height=8", false, 8, 8, 0, 0, Fcc("YUY2"), 0},
      {u"colorspace=uyvy width=8 height=8", false, 8, 8, 0, 0, Fcc("UYVY"), 0},
      {u"scale_type=none keep-aspect=crop width=8 height=8", false, 8, 8, 0, 0, 0, 1},
      {u"scale_type=3 keep-aspect=crop width=8 height=8", false, 8, 8, 0, 0, 0, 3},
      {u"interlace=BOTTOM width=8 height=8", false, 8, 8, 0, 2, 0, 0},
  };
  for (const Case& c : cases) {
    XMLNodePtr n = XMLNodePtrFromText(c.attrs, 1);
    K_VID_PROPS p{};
    ASSERT_EQ(VideoFormatFromNode(n.Get(), &p, c.keep), S_OK);
    EXPECT_EQ(p.nWidth, c.width) << Xml(n.Get());
    EXPECT_EQ(p.nHeight, c.height) << Xml(n.Get());
    if (c.rate) {
      EXPECT_NEAR(p.dblRate, c.rate, 1e-9) << Xml(n.Get());
    }
    if (c.interlace) {
      EXPECT_EQ(static_cast<int>(p.eInterlace), c.interlace) << Xml(n.Get());
    }
    if (c.fcc) {
      EXPECT_EQ(static_cast<uint32_t>(p.fccType), c.fcc) << Xml(n.Get());
    }
    if (c.scale) {
      EXPECT_EQ(static_cast<int>(p.eScaleType), c.scale) << Xml(n.Get());
    }
  }
  K_VID_PROPS p{};
  XMLNodePtr a = XMLNodePtrFromText(u"aspect_ratio=4x3", 1);
  EXPECT_EQ(VideoFormatExtrasFromNode(a.Get(), &p), S_OK);
  EXPECT_EQ(p.nAspectX, 4);
  EXPECT_EQ(p.nAspectY, 3);
  XMLNodePtr none(u"n", nullptr, nullptr);
  EXPECT_EQ(VideoFormatExtrasFromNode(none.Get(), &p), S_FALSE);
  EXPECT_EQ(VideoFormatFromNode(nullptr, &p, false), E_POINTER);
}

TEST(MediaProps, VideoAndAudioToNode) {
  K_VID_PROPS p{};
  p.nWidth = 1920;
  p.nHeight = 1080;
  p.dblRate = 29.97;
  p.fccType = static_cast<eKXCC>(Fcc("UYVY"));
  p.nAspectX = 16;
  p.nAspectY = 9;
  p.eInterlace = static_cast<eKInterlace>(3);
  p.eScaleType = static_cast<eKScaleType>(2);
  XMLNodePtr n(u"f", nullptr, nullptr);
  EXPECT_EQ(VideoFormatToNode(n.Get(), &p, true, false), S_OK);
  EXPECT_EQ(Xml(n.Get()),
            "<f width='1920' height='1080' rate='29.97' pixel_format='UYVY' aspect_ratio='16:9' interlace='progressive' "
            "scale_type='letter-box'/>");
  K_VID_PROPS back{};
  VideoFormatFromNode(n.Get(), &back, false);
  EXPECT_EQ(back.nWidth, 1920);
  EXPECT_EQ(back.nAspectX, 16);
  EXPECT_EQ(back.eScaleType, p.eScaleType);
  p.nAspectY = 0;
  NodeAttributeStringSet(n.Get(), u"video_format", u"x");
  VideoFormatToNode(n.Get(), &p, true, true);
  EXPECT_FALSE(NodeAttributeHave(n.Get(), u"aspect_ratio"));
  EXPECT_FALSE(NodeAttributeHave(n.Get(), u"video_format"));
  VideoFormatToNode(n.Get(), nullptr, false, true);
  EXPECT_EQ(n->AttributeCount(), 0);

  K_AUD_PROPS a{2, 48000, 0, 0};
  XMLNodePtr an(u"a", nullptr, nullptr);
  AudioFormatToNode(an.Get(), &a);
  EXPECT_EQ(Xml(an.Get()), "<a channels='2' rate='48000'/>");
  K_AUD_PROPS ab{0, 0, 24, 5};
  AudioFormatFromNode(an.Get(), &ab);
  EXPECT_EQ(ab.nChannels, 2);
  EXPECT_EQ(ab.nSamplesPerSec, 48000);
  EXPECT_EQ(ab.nBitsPerSample, 24);
  EXPECT_EQ(ab.nTrackSplitBits, 5);
}

}  // namespace
