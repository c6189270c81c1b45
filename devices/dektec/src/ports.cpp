// DekTec port names, the line selector and the output claims.
#include "ports.h"

#include <windows.h>

#include <cstdio>
#include <set>

#include <proptree/schema.h>
#include <proptree/services.h>

namespace dt {

using namespace Dtapi;

namespace {

constexpr HRESULT kPortInUse = HRESULT_FROM_WIN32(2404L);  // ERROR_DEVICE_IN_USE, 0x80070964

std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

bool DTPortDisplayName(std::u16string* out, const DtHwFuncDesc* funcs, int count, int index, int kind) {
  if (!out || !funcs || index < 0 || index >= count) return false;
  const DtHwFuncDesc& f = funcs[index];
  if ((f.m_ChanType & kind) == 0 || (f.m_Flags & DTAPI_CAP_MATRIX2).IsEmpty()) return false;
  const DtDeviceDesc& d = f.m_DvcDesc;
  const char* prefix = d.m_Category == DTAPI_CAT_PCI   ? "DTA"
                       : d.m_Category == DTAPI_CAT_USB ? "DTU"
                       : d.m_Category == DTAPI_CAT_NW  ? "DTE"
                                                       : "???";
  char sub[2] = {};
  if (d.m_SubType > 0) sub[0] = static_cast<char>(64 + d.m_SubType);
  // Other cards of the model listed before this one.
  std::set<int64_t> others;
  for (int i = 0; i < index; ++i) {
    const DtDeviceDesc& o = funcs[i].m_DvcDesc;
    if (o.m_Category == d.m_Category && o.m_TypeNumber == d.m_TypeNumber && o.m_Serial != d.m_Serial)
      others.insert(o.m_Serial);
  }
  char countText[32] = " ";
  if (!others.empty()) std::snprintf(countText, sizeof countText, "(%d) ", static_cast<int>(others.size()));
  char text[512];
  std::snprintf(text, sizeof text, "DekTec %s-%d%s%sCh %d", prefix, d.m_TypeNumber, sub, countText, f.m_IndexOnDvc);
  *out = Widen(text);
  return true;
}

bool DTPortsScan(int kind, std::vector<PortDescription>* ports) {
  ports->clear();
  DtHwFuncDesc funcs[kPortsScanned];
  int count = 0;
  if (DtapiHwFuncScan(kPortsScanned, count, funcs, 0, 0) != DTAPI_OK) return false;
  for (int i = 0; i < count; ++i) {
    PortDescription p;
    if (!DTPortDisplayName(&p.name, funcs, count, i, kind)) continue;
    p.serial = funcs[i].m_DvcDesc.m_Serial;
    p.port = funcs[i].m_Port;
    p.index = funcs[i].m_IndexOnDvc;
    ports->push_back(std::move(p));
  }
  return true;
}

void DTLineSelectorDefine(XMLParse::CoXMLNode* props, int indexOnCard) {
  if (!props) return;
  const std::vector<std::u16string> values{u"sdi"};
  const std::vector<std::u16string> texts{indexOnCard == 0 ? u"SDI Input A" : u"SDI Input B"};
  XMLParse::PropsInfoDefine(props, u"line-in", values, &texts, true);
  if (XMLParse::XMLNodePtr schema = XMLParse::AttributeSchemaFind(props, u"line-in", false))
    schema->NodeTextSet(u"Input line selector (demo)");
}

// --- claims ---------------------------------------------------------------------------------

DTLocker::~DTLocker() {
  if (event_) CloseHandle(event_);
  if (second_) CloseHandle(second_);
}

std::string DTLockText(int64_t serial) {
  char text[257];
  std::snprintf(text, sizeof text, "DT %lld", static_cast<long long>(serial));
  return text;
}

std::u16string DTLockName(const std::string& lockText, int indexOnCard) {
  std::u16string name = u"_DTLock_" + Widen(lockText) + u"-Ch" + Widen(std::to_string(indexOnCard));
  if (name.size() > 511) name.resize(511);
  return name;
}

HRESULT DTLockTake(const std::string& lockText, int indexOnCard, CComPtr<DTLocker>* out) {
  if (!out) return E_POINTER;
  out->Release();
  const std::u16string name = DTLockName(lockText, indexOnCard);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  if (event && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(event);
    return kPortInUse;
  }
  *out = new DTLocker(event);
  return S_OK;
}

}  // namespace dt
