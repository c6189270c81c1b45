// The format conversion of an object's frames (FormatConvert): the settings
// text handed to the runtime's converter, through a recording converter and
// through the real one.
#include <gtest/gtest.h>

#include "transport/proxy.h"
#include "transporttest.h"

using namespace ttest;

namespace {

// A converter that records its settings and hands the frame back.
class ATL_NO_VTABLE CRecordingConverter : public CComObjectRootEx<CComMultiThreadModel>, public IKXConverter {
 public:
  BEGIN_COM_MAP(CRecordingConverter)
  COM_INTERFACE_ENTRY(IKXConverter)
  END_COM_MAP()
  STDMETHODIMP ConverterConvert(BSTR, IKXFrame* frame, const K_AV_PROPS*, IKXFrame** result, INT* rest,
                                BSTR settings) override {
    texts.push_back(settings ? settings : u"");
    if (rest) *rest = 0;
    if (result && frame) frame->QueryInterface(__uuidof(IKXFrame), reinterpret_cast<void**>(result));
    return S_OK;
  }
  std::vector<std::u16string> texts;
};

CComPtr<IKFrame_I> Picture() {
  K_AV_PROPS p{};
  p.vidProps = Video(64, 8);
  return MakeFrame(p, 0, 400000, eKFF_Break, 1);
}

TEST(FormatConvert, SettingsTextTakesCheckedValuesOnly) {
  ComEnter();
  struct Case {
    const char16_t* quality;  // null: not set
    const char16_t* expected;
  };
  const Case cases[] = {
      {nullptr, u"scaling_quality='auto'"},
      {u"5", u"scaling_quality='5'"},
      {u"-1", u"scaling_quality='-1'"},
      {u"auto", u"scaling_quality='auto'"},
      {u"1' rate='99", u"scaling_quality='auto'"},  // an injected setting is refused
      {u"best", u"scaling_quality='auto'"},
  };
  for (const Case& c : cases) {
    CComObject<CRecordingConverter>* rec = nullptr;
    CComObject<CRecordingConverter>::CreateInstance(&rec);
    CComPtr<IKXConverter> converter(rec);
    FormatPart part;
    XMLParse::XMLNodePtr root;
    XMLParse::XMLNodeCreate(&root);
    if (c.quality) XMLParse::NodeAttributeStringSet(root.Get(), u"scaling_quality", c.quality);
    K_AV_PROPS target{};
    target.vidProps = Video(32, 8);
    std::deque<CComPtr<IKFrame_I>> out;
    ASSERT_EQ(FormatConvert(part, converter, root, Picture(), &target, out, true, 1.0, false), S_OK);
    ASSERT_EQ(rec->texts.size(), 1u);
    const std::u16string& t = rec->texts[0];
    EXPECT_NE(t.find(c.expected), std::u16string::npos) << std::string(t.begin(), t.end());
    EXPECT_EQ(t.find(u"99"), std::u16string::npos);
    // Nothing cut off: the last setting is whole.
    EXPECT_NE(t.find(u"audio.variable_rate='false'"), std::u16string::npos);
    EXPECT_EQ(out.size(), 1u);
  }
  EXPECT_TRUE(ScalingQualityTextValid(u"12"));
  EXPECT_FALSE(ScalingQualityTextValid(u""));
  EXPECT_FALSE(ScalingQualityTextValid(u"1.5"));
  EXPECT_FALSE(ScalingQualityTextValid(u"123456789012"));
}

TEST(FormatConvert, ThroughTheRuntimesConverter) {
  ComEnter();
  ASSERT_NE(KXFactoryGet(), nullptr);
  FormatPart part;
  XMLParse::XMLNodePtr root;
  XMLParse::XMLNodeCreate(&root);
  XMLParse::NodeAttributeStringSet(root.Get(), u"scaling_quality", u"1' x='2");
  CComPtr<IKXConverter> converter;
  K_AV_PROPS target{};
  target.vidProps = Video(32, 8);
  std::deque<CComPtr<IKFrame_I>> out;
  ASSERT_EQ(FormatConvert(part, converter, root, Picture(), &target, out, false, 1.0, false), S_OK);
  ASSERT_EQ(out.size(), 1u);
  K_AV_PROPS got{};
  out.front()->FrameAVPropsGet(&got);
  EXPECT_EQ(got.vidProps.nWidth, 32);
  // Nothing to convert: S_FALSE and the converter let go.
  out.clear();
  target.vidProps = Video(64, 8);
  EXPECT_EQ(FormatConvert(part, converter, root, Picture(), &target, out, false, 1.0, false), S_FALSE);
  EXPECT_FALSE(converter);
}

}  // namespace
