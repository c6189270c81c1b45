// The identifier constants of the COM headers.
#include <objbase.h>
#include <ocidl.h>
#include <oleauto.h>

extern "C" {
const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const IID IID_IUnknown = __uuidof(IUnknown);
const IID IID_IClassFactory = __uuidof(IClassFactory);
const IID IID_IDispatch = __uuidof(IDispatch);
const IID IID_IMalloc = __uuidof(IMalloc);
const IID IID_IMarshal = __uuidof(IMarshal);
const IID IID_ISequentialStream = __uuidof(ISequentialStream);
const IID IID_IStream = __uuidof(IStream);
const IID IID_IPersist = __uuidof(IPersist);
const IID IID_IPersistStream = __uuidof(IPersistStream);
const IID IID_IPersistStreamInit = __uuidof(IPersistStreamInit);
const IID IID_IEnumUnknown = __uuidof(IEnumUnknown);
const IID IID_IEnumString = __uuidof(IEnumString);
const IID IID_IEnumMoniker = __uuidof(IEnumMoniker);
const IID IID_IRunningObjectTable = __uuidof(IRunningObjectTable);
const IID IID_IBindCtx = __uuidof(IBindCtx);
const IID IID_IMoniker = __uuidof(IMoniker);
const IID IID_IEnumConnections = __uuidof(IEnumConnections);
const IID IID_IConnectionPoint = __uuidof(IConnectionPoint);
const IID IID_IEnumConnectionPoints = __uuidof(IEnumConnectionPoints);
const IID IID_IConnectionPointContainer = __uuidof(IConnectionPointContainer);
const IID IID_IErrorLog = __uuidof(IErrorLog);
const IID IID_IPropertyBag = __uuidof(IPropertyBag);
const IID IID_IProvideClassInfo = __uuidof(IProvideClassInfo);
// {0000033A-0000-0000-C000-000000000046}: the unmarshal class of the
// free-threaded marshaler.
const CLSID CLSID_InProcFreeMarshaler = {0x0000033A, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// {00000304-0000-0000-C000-000000000046}: item monikers.
const CLSID CLSID_ItemMoniker = {0x00000304, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
}
