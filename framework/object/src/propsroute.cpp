// The runtime rule of property routing.
#include "object/propsimpl.h"

#include <runtime/paths.h>

HRESULT PropsRuntimeTargetGet(CComBSTR& name, PropsOp op, REFIID iid, void** out) {
  *out = nullptr;
  const OLECHAR* n = name.m_str;
  if (!n || !*n) return S_FALSE;
  // "runtime::<name>", or the bare word (not for reading): the rest is empty.
  const OLECHAR* rest = nullptr;
  if (_wcsicmp(n, u"runtime") == 0 && op != PropsOpGet) rest = n + wcslen(n);
  else if (!PrefixStripNoCase(n, u"runtime::", &rest)) return S_FALSE;
  IUnknown* runtime = ObjectRuntimeGet();
  if (!runtime) return S_FALSE;
  CComPtr<IKXProps> xprops;
  if (FAILED(runtime->QueryInterface(__uuidof(IKXProps), reinterpret_cast<void**>(&xprops))) || !xprops)
    return S_FALSE;
  CComBSTR routed;
  if (*rest) routed = rest;  // the bare word leaves a null name
  name.Attach(routed.Detach());
  return runtime->QueryInterface(iid, out);
}

// ---------------------------------------------------------------------------
// Class rules of wrapping objects
// ---------------------------------------------------------------------------

#include <runtime/paths.h>
#include <runtime/stringlist.h>

#include "object/propsroute.h"

namespace {

const OLECHAR* const kItemForward[] = {u"loop",         u"maintain_ar",     u"forward",    u"full_screen",
                                       u"preview.type", u"preview.show_cc", u"active_frc", u"deinterlace",
                                       nullptr};
const OLECHAR* const kItemScopeWords[] = {u"device", u"object", u"file", u"cs", u"stat", nullptr};
const OLECHAR* const kItemScopePrefixes[] = {u"device::", u"object::", u"file::", u"audio::", u"cs::", u"stat::",
                                             nullptr};
const OLECHAR* const kFileReaderPrefixes[] = {u"file::stat", u"file::splitter", u"file::adec", u"file::vdec", nullptr};

HRESULT AskTarget(IUnknown* target, REFIID iid, void** out) {
  *out = nullptr;
  if (!target) return E_UNEXPECTED;
  return target->QueryInterface(iid, out);
}

}  // namespace

HRESULT ItemPropsTargetGet(IUnknown* inner, bool composerStream, CComBSTR& name, PropsOp op, REFIID iid, void** out) {
  *out = nullptr;
  if (!inner) return S_FALSE;
  const OLECHAR* n = name.m_str;
  if (!n || !*n) return S_FALSE;
  bool routed = StringListFindNoCase(n, kItemForward);
  if (!routed && op != PropsOpGet)
    routed = StringListFindNoCase(n, kItemScopeWords) || (!composerStream && _wcsicmp(n, u"audio") == 0);
  if (!routed) routed = PrefixListMatch(n, kItemScopePrefixes) > 0;
  if (!routed) return S_FALSE;
  return AskTarget(inner, iid, out);
}

HRESULT FilePropsTargetGet(IUnknown* reader, IUnknown* preview, CComBSTR& name, PropsOp op, REFIID iid, void** out) {
  (void)op;
  *out = nullptr;
  const OLECHAR* n = name.m_str;
  if (!n || !*n) return S_FALSE;
  if (reader) {
    CComQIPtr<IKXProps> readerProps(reader);
    if (readerProps) {
      const OLECHAR* rest = nullptr;
      if (PrefixListMatch(n, kFileReaderPrefixes) > 0) {
        CComBSTR routed(PathSegmentsSkip(n, 1));
        name.Attach(routed.Detach());
        return AskTarget(reader, iid, out);
      }
      if (PrefixStripNoCase(n, u"file::ffm::", &rest)) {
        CComBSTR routed(rest);
        name.Attach(routed.Detach());
        return AskTarget(reader, iid, out);
      }
    }
  }
  if (preview && NameScopeMatch(name, u"preview", true)) return AskTarget(preview, iid, out);
  return S_FALSE;
}

bool NameScopeMatch(CComBSTR& name, const OLECHAR* scope, bool strip, int* index) {
  if (!scope || !*scope || !name.m_str) return false;
  const OLECHAR* n = name.m_str;
  const size_t length = wcslen(scope);
  if (_wcsnicmp(n, scope, length) != 0) return false;
  const OLECHAR* after = n + length;
  auto keep = [&](const OLECHAR* rest) {
    if (!strip) return true;
    CComBSTR routed;
    if (rest && *rest) routed = rest;
    name.Attach(routed.Detach());
    return true;
  };
  if (*after == 0) return keep(nullptr);
  if (after[0] == u':' && after[1] == u':') return keep(after + 2);
  if (!index || *after != u'[') return false;
  int number = 0;
  const OLECHAR* p = after + 1;
  while (*p >= u'0' && *p <= u'9') {
    if (number < 100000000) number = number * 10 + (*p - u'0');
    ++p;
  }
  *index = number;
  const OLECHAR* rest = nullptr;
  for (const OLECHAR* q = p; *q; ++q)
    if (q[0] == u':' && q[1] == u':') {
      rest = q + 2;
      break;
    }
  return keep(rest);
}
