// Usage events.
#include "object/usage.h"

#include <atlbase.h>

#include <typelib/frames.h>

#include "object/runtimeobject.h"

namespace {
constexpr size_t kActionMax = 1024;
constexpr size_t kRecordMax = 4096;
}  // namespace

std::u16string UsageEventText(const OLECHAR* action, const OLECHAR* detail, const OLECHAR* category,
                              const OLECHAR* label, const OLECHAR* value, bool sync) {
  std::u16string act;
  if (action) {
    act = action;
    if (detail) {
      act += u'_';
      const OLECHAR* d = detail;
      if (*d == u'.') ++d;
      for (; *d; ++d)
        if (*d != u'_' && *d != u' ') act += *d;
    }
    if (act.size() > kActionMax) act.resize(kActionMax);
  }
  std::u16string record = u"action='" + act + u"' ";
  if (label) record += u"label='" + std::u16string(label) + u"' ";
  if (value) record += u"value='" + std::u16string(value) + u"' ";
  if (category) record += u"category='" + std::u16string(category) + u"' ";
  if (sync) record += u"sync='true' ";
  if (record.size() > kRecordMax - 1) record.resize(kRecordMax - 1);
  return record;
}

HRESULT UsageEventPost(const OLECHAR* action, const OLECHAR* detail, const OLECHAR* category, const OLECHAR* label,
                       const OLECHAR* value, bool sync) {
  CComPtr<IKXSideData> side;
  side.p = ObjectRuntimeQuery<IKXSideData>();
  if (!side) return E_NOINTERFACE;
  CComBSTR name(u"__KV_ANALYTICS_EVENT__");
  CComBSTR record(UsageEventText(action, detail, category, label, value, sync).c_str());
  return side->KXStrSet(name, record);
}
