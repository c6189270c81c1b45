// The proxy part's format conversion and statistics helpers.
#include "transport/proxy.h"

#include <proptree/xmltext.h>

#include <cmath>
#include <cstdio>

#include <objbase.h>

#include <runtime/mediaformat.h>
#include <runtime/valuetext.h>
#include <typelib/classes.h>
#include <win32/text.h>

int NodeAttributesRemoveByPrefix(XMLParse::CoXMLNode* node, const OLECHAR* prefix) {
  if (!node || !prefix) return 0;
  std::vector<std::u16string> names;
  node->NodeAttributeNamesGet(&names);
  const std::u16string_view p(prefix);
  int removed = 0;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (it->size() < p.size()) continue;
    bool match = true;
    for (size_t i = 0; i < p.size() && match; ++i) match = caldre::ToLower16((*it)[i]) == caldre::ToLower16(p[i]);
    if (match && node->AttributeRemove(it->c_str())) ++removed;
  }
  return removed;
}

std::u16string ProxyFormatText(const K_AV_PROPS& input, const K_AV_PROPS& target, bool video) {
  OLECHAR a[kVidPropsTextSize], b[kVidPropsTextSize];
  std::u16string out;
  if (video) {
    out = VidPropsText(&input.vidProps, a, kVidPropsTextSize);
    out += u"->";
    out += VidPropsText(&target.vidProps, b, kVidPropsTextSize);
  } else {
    out = AudPropsText(&input.audProps, a, kVidPropsTextSize);
    out += u"->";
    out += AudPropsText(&target.audProps, b, kVidPropsTextSize);
  }
  return out;
}

namespace {
std::u16string Ascii(const char* text) {
  std::u16string out;
  for (const char* c = text; *c; ++c) out += static_cast<char16_t>(*c);
  return out;
}
}  // namespace

bool ScalingQualityTextValid(const std::u16string& text) {
  if (text == u"auto") return true;
  size_t i = (!text.empty() && (text[0] == u'-' || text[0] == u'+')) ? 1 : 0;
  if (i >= text.size() || text.size() > 11) return false;
  for (; i < text.size(); ++i)
    if (text[i] < u'0' || text[i] > u'9') return false;
  return true;
}

HRESULT FormatConvert(FormatPart& part, CComPtr<IKXConverter>& converter, const XMLParse::XMLNodePtr& root,
                      IUnknown* frame, const K_AV_PROPS* target, std::deque<CComPtr<IKFrame_I>>& out, bool async,
                      double rate, bool force) {
  CComPtr<IKXFrame> input;
  if (!frame || FAILED(frame->QueryInterface(__uuidof(IKXFrame), reinterpret_cast<void**>(&input))) || !input)
    return E_NOINTERFACE;
  SynchroGuard g(part.lock, true);
  const K_AV_PROPS in = KXFrameAVPropsGet(frame);
  K_AV_PROPS want = target ? *target : part.output;
  if (!force && !VidPropsIsSet(&want.vidProps) && !AudPropsCheck(&want.audProps, true)) {
    converter.Release();
    return S_FALSE;
  }
  K_AV_PROPS built{};
  const bool videoSet = VidPropsIsSet(&want.vidProps);
  if (VidPropsCheck(&want.vidProps, true) || videoSet) {
    built.vidProps = want.vidProps;
    if (built.vidProps.eVideoFormat != 0) {
      const UINT32 askedFcc = built.vidProps.fccType;
      VidPropsComplete(&built.vidProps, true);
      if (askedFcc == 0) {
        built.vidProps.fccType = in.vidProps.fccType;
        built.vidProps.nRowBytes = 0;
        VidPropsComplete(&built.vidProps, true);
        const int h = built.vidProps.nHeight < 0 ? -built.vidProps.nHeight : built.vidProps.nHeight;
        const bool positive = !FccIsRGB(built.vidProps.fccType, false) || VidPropsIsBottomUp(&in.vidProps);
        built.vidProps.nHeight = positive ? h : -h;
      }
    } else {
      VideoPropsMerge(&built.vidProps, &want.vidProps, &in.vidProps);
    }
  } else {
    built.vidProps = in.vidProps;
  }
  if (AudPropsCheck(&want.audProps, true)) built.audProps = want.audProps;
  else if (videoSet) built.audProps = AudPropsMerge(&want.audProps, &in.audProps);
  else built.audProps = in.audProps;
  if (!force && AVPropsCompare(&built, &in, 0) == 1) {
    converter.Release();
    return S_FALSE;
  }
  if (!converter) {
    const HRESULT hr = CoCreateInstance(CLSID_KXConverter, nullptr, CLSCTX_ALL, __uuidof(IKXConverter),
                                        reinterpret_cast<void**>(&converter));
    if (FAILED(hr)) return hr;
  }
  std::u16string quality = u"auto";
  bool variableRate = false;
  if (root) {
    if (XMLParse::NodeAttributeHave(root.Get(), u"scaling_quality"))
      quality = XMLParse::NodeAttributeStringGet(root.Get(), u"scaling_quality", u"");
    else
      quality = XMLParse::NodeAttributeStringGet(root.Get(), u"object::scaling_quality", u"auto");
    variableRate = XMLParse::NodeAttributeBoolGet(root.Get(), u"audio.variable_rate", false);
  }
  // The settings text is built from checked values only: a quality is
  // "auto" or an integer (anything else, such as a quote that would add
  // settings of its own, reads "auto"), every value is escaped, and the
  // text is as long as it needs to be.
  if (!ScalingQualityTextValid(quality)) quality = u"auto";
  char number[64];
  std::snprintf(number, sizeof number, "%f", rate == 0 || !std::isfinite(rate) ? 1.0 : rate);
  std::u16string settings;
  auto add = [&](const char16_t* name, const std::u16string& value) {
    if (!settings.empty()) settings += u' ';
    settings += name;
    settings += u"='";
    settings += XMLParse::XmlTextEscaped(value.c_str(), true);
    settings += u"'";
  };
  add(u"async", async ? u"true" : u"false");
  add(u"scaling_quality", quality);
  add(u"rate", Ascii(number));
  add(u"force_conversion", force ? u"true" : u"false");
  add(u"audio.variable_rate", variableRate ? u"true" : u"false");
  CComBSTR id(u"ikformat_cnv"), text(settings.c_str());
  INT rest = 1;
  CComPtr<IKXFrame> pass = input;
  while (rest > 0) {
    CComPtr<IKXFrame> result;
    const HRESULT hr = converter->ConverterConvert(id, pass, &built, &result, &rest, text);
    if (FAILED(hr)) return hr;
    if (result) {
      CComPtr<IKFrame_I> f;
      if (SUCCEEDED(result->QueryInterface(__uuidof(IKFrame_I), reinterpret_cast<void**>(&f))) && f)
        out.push_back(f);
    }
    pass.Release();
  }
  return S_OK;
}
