// Writing node trees as the framework's XML text.
#include <algorithm>

#include <oleauto.h>

#include "proptree/xmltext.h"
#include "ptutil.h"

using namespace caldre::proptree::detail;

namespace XMLParse {

namespace {

void Tabs(std::u16string& out, int n) { out.append(static_cast<size_t>(std::min(n, 64)), u'\t'); }

}  // namespace

std::u16string XmlTextEscaped(const OLECHAR* text, bool quotes) {
  std::u16string out;
  if (!text) return out;
  for (const OLECHAR* p = text; *p; ++p) {
    switch (*p) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'"':
        if (quotes) out += u"&quot;";
        else out += *p;
        break;
      case u'\'':
        if (quotes) out += u"&apos;";
        else out += *p;
        break;
      default: out += *p;
    }
  }
  return out;
}

void AttributeValueQuotedWrite(std::u16string& out, const OLECHAR* value) {
  const std::u16string_view v(value ? value : u"");
  bool single = false, dbl = false, special = false;
  for (OLECHAR c : v) {
    single |= c == u'\'';
    dbl |= c == u'"';
    special |= c == u'&' || c == u'<';
  }
  // Double quotes only for a value with a single quote and no double quote;
  // with both kinds, single quotes and the single quotes inside escaped.
  const OLECHAR q = (single && !dbl) ? u'"' : u'\'';
  out += q;
  if (!special && !(single && dbl)) {
    out += v;
  } else {
    for (OLECHAR c : v) {
      if (c == u'&') out += u"&amp;";
      else if (c == u'<') out += u"&lt;";
      else if (c == u'\'' && q == u'\'') out += u"&apos;";
      else out += c;
    }
  }
  out += q;
}

HRESULT NodeAttributesWrite(CoXMLNode* node, std::u16string& out, bool terminate, const OLECHAR* prefix) {
  if (!node) return E_INVALIDARG;
  const OLECHAR* naming = node->NamingAttribute();
  bool first = true;
  const int n = node->NodeAttributesVisit([&](const OLECHAR* name, const OLECHAR* value) {
    out += u' ';
    // The naming pair (first, when the node has one) takes no prefix.
    const bool isNaming = first && naming && node->HasBaseName() && name == naming;
    first = false;
    if (!isNaming && prefix && *prefix) out += prefix;
    out += name;
    out += u'=';
    AttributeValueQuotedWrite(out, value);
  });
  if (terminate) out += u'\0';
  return n == 0 ? S_FALSE : S_OK;
}

int NodeInlineKind(CoXMLNode* node) {
  if (!node) return 0;
  if (node->IsText() || (node->AttributeCount() == 0 && !node->NodeHasElementChildren())) return 4;
  const std::u16string n = node->NodeNameCopy(false);
  if (EqualNoCase(n, u"br")) return 1;
  if (EqualNoCase(n, u"tab")) return 2;
  for (const char16_t* w : {u"i", u"b", u"u", u"p", u"font", u"span"}) {
    if (EqualNoCase(std::u16string_view(n), std::u16string_view(w))) return 3;
  }
  return 0;
}

HRESULT NodeWriteXml(CoXMLNode* node, std::u16string& out, int level, bool terminate, bool rich) {
  if (!node || node->IsText()) return S_OK;
  const int k = rich ? NodeInlineKind(node) : 0;
  if (level >= 0) Tabs(out, level);
  const std::u16string tag = node->NodeNameCopy(true);
  out += u'<';
  out += tag;
  NodeAttributesWrite(node, out, false, nullptr);
  {
    std::lock_guard<std::recursive_mutex> g(node->ChildLock());
    const int n = node->ChildCountLocked();
    if (n == 0) {
      out += u"/>";
    } else {
      out += u'>';
      bool elements = false;
      for (int i = 0; i < n && !elements; ++i) elements = !node->ChildAtLocked(i)->IsText();
      if (!elements) {
        const std::u16string t = node->ChildAtLocked(0)->NodeText();
        out += XmlTextEscaped(t.c_str(), false);
      } else {
        int prev = -1;
        for (int i = 0; i < n; ++i) {
          CoXMLNode* c = node->ChildAtLocked(i).Get();
          const int ck = rich ? NodeInlineKind(c) : 0;
          const bool startsLine = ck == 0 || ck == 1 || (i == 0 && k == 0) || prev == 0;
          if (startsLine && level >= 0) out += u"\r\n";
          if (!c->IsText()) {
            NodeWriteXml(c, out, level < 0 ? -1 : (startsLine ? level + 1 : level), false, rich);
          } else {
            if (k == 0 && level >= 0) Tabs(out, level + 1);
            const std::u16string t = c->NodeText();
            out += XmlTextEscaped(t.c_str(), false);
          }
          prev = ck;
        }
        if (k == 0 && level >= 0) {
          out += u"\r\n";
          Tabs(out, level);
        }
      }
      out += u"</";
      out += tag;
      out += u'>';
    }
  }
  if (terminate) out += u'\0';
  return S_OK;
}

HRESULT NodeSaveText(CoXMLNode* node, std::u16string* text, int level, bool rich) {
  if (!text) return E_POINTER;
  text->clear();
  if (!node) return E_INVALIDARG;
  return NodeWriteXml(node, *text, level, false, rich);
}

HRESULT NodeAttributesSave(CoXMLNode* node, std::u16string* text, const OLECHAR* prefix) {
  if (!text) return E_POINTER;
  text->clear();
  if (!node) return E_INVALIDARG;
  NodeAttributesWrite(node, *text, false, prefix);
  return S_OK;
}

HRESULT NodeWriteXml(CoXMLNode* node, IStream* stream, int level, bool terminate, bool rich) {
  if (!stream) return E_INVALIDARG;
  std::u16string text;
  NodeWriteXml(node, text, level, terminate, rich);
  if (text.empty()) return S_OK;
  std::vector<uint8_t> bytes(text.size() * 2);
  for (size_t i = 0; i < text.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(text[i]);
    bytes[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  return stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr);
}

namespace {

HRESULT BstrOut(const std::u16string& text, BSTR* out) {
  BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (!b) return E_OUTOFMEMORY;
  *out = b;
  return S_OK;
}

}  // namespace

HRESULT NodeSaveText(CoXMLNode* node, BSTR* text, int level, bool rich) {
  if (!text) return E_POINTER;
  std::u16string t;
  const HRESULT hr = NodeSaveText(node, &t, level, rich);
  if (FAILED(hr)) return hr;
  return BstrOut(t, text);
}

HRESULT NodeAttributesSave(CoXMLNode* node, BSTR* text, const OLECHAR* prefix) {
  if (!text) return E_POINTER;
  std::u16string t;
  const HRESULT hr = NodeAttributesSave(node, &t, prefix);
  if (FAILED(hr)) return hr;
  return BstrOut(t, text);
}

}  // namespace XMLParse
