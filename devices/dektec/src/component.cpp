// The DekTec plug-in's classes and port lists.
#include "component.h"

#include <set>
#include <string>
#include <vector>

#include <proptree/nodepath.h>
#include <proptree/services.h>

#include "ports.h"

namespace dt {

namespace {

constexpr HRESULT kNoDevice = static_cast<HRESULT>(0x80040275L);

}  // namespace

int DTInputListBuild(XMLParse::XMLNodePtr props, CoKXCaptureDT* object) {
  if (!props || !object) return E_POINTER;
  std::vector<PortDescription> ports;
  if (!DTPortsScan(kKindCapture, &ports)) return 0;
  for (const PortDescription& p : ports) {
    CComPtr<KCaptureDT> device(new KCaptureDT(p.name, p.serial, p.port, p.index));
    device->CapturePropsSet(props);
    object->DeviceListAdd(device);
  }
  return object->DeviceListCount();
}

int DTOutputListBuild(XMLParse::XMLNodePtr props, CCoKXRenderDT* object) {
  if (!props || !object) return E_POINTER;
  std::vector<PortDescription> ports;
  if (!DTPortsScan(kKindOutput, &ports)) return 0;
  std::set<std::u16string> names;
  int count = 0;
  for (const PortDescription& p : ports) {
    if (!names.insert(p.name).second) continue;
    CComPtr<KRenderDT> device(new KRenderDT(p.name, p.serial, p.port, p.index, props));
    if (SUCCEEDED(object->DeviceListAdd(device))) ++count;
  }
  return count;
}

// --- the capture class ---------------------------------------------------------------------

HRESULT CoKXCaptureDT::FinalConstruct() {
  HRESULT hr = CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &m_pUnkMarshaler);
  if (FAILED(hr)) return hr;
  XMLParse::NodeAttributeBoolSet(PropsRootGet().Get(), u"events.use_window", false);
  RegisteredDefaultsLoad(u"Software\\Korvane\\Tessaro\\KXLive\\DT");
  KXEventsOpen();
  const int listed = DTInputListBuild(PropsNodeGet(), this);
  if (listed < 0) return listed;
  if (listed == 0) return kNoDevice;
  return CaptureSelectFirst();
}

void CoKXCaptureDT::FinalRelease() {
  KXEventsClose();
  CaptureObjectDestroy();
  m_pUnkMarshaler.Release();
}

eKState CoKXCaptureDT::KXStateCurrent() {
  CComPtr<KCaptureDT> line = DeviceSelectedGet();
  const LONG state = line ? line->Capture_StateGet() : kDeviceClosed;
  return state == kDeviceRunning ? eKS_Running
         : state == kDeviceStopped ? eKS_Stopped
         : state == kDeviceError   ? eKS_Error
                                   : eKS_Closed;
}

// --- the output class -------------------------------------------------------------------------

CCoKXRenderDT::CCoKXRenderDT() { XMLParse::NodeAttributeIntSet(PropsRootGet().Get(), u"input.buffers", 3); }

HRESULT CCoKXRenderDT::FinalConstruct() {
  HRESULT hr = CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &m_pUnkMarshaler);
  if (FAILED(hr)) return hr;
  RegisteredDefaultsLoad(u"Software\\Korvane\\Tessaro\\KXRenderer\\DT");
  if (DTOutputListBuild(PropsNodeGet(), this) < 1) return kNoDevice;
  return DeviceCurrentSet(0);
}

void CCoKXRenderDT::FinalRelease() {
  RenderObjectDestroy();
  m_pUnkMarshaler.Release();
}

STDMETHODIMP CCoKXRenderDT::DeviceSet(INT, INT _nIndex, BSTR) { return DeviceCurrentSet(_nIndex); }

STDMETHODIMP CCoKXRenderDT::DeviceOpen(BSTR, BSTR) {
  CComPtr<KRenderDT> device = CurrentGet();
  if (!device) return E_FAIL;
  device->Render_Open(device->PropsNodeGet());
  return S_OK;
}

// The open's failure is the put's (0x80070964 for a claimed port), counted,
// and nothing is put into the slot: the next frame tries again.
HRESULT CCoKXRenderDT::RenderFrame(IKXFrame* frame) {
  CComPtr<KRenderDT> device = CurrentGet();
  if (!device) return E_UNEXPECTED;
  XMLParse::XMLNodePtr node = device->PropsNodeGet();
  if (device->Render_GetState() < kDeviceRunning) {
    K_AV_PROPS props{};
    frame->KXAVPropsGet(&props, nullptr);
    const HRESULT hr = device->Render_DeviceOpen(&props, node);
    if (FAILED(hr)) {
      if (node) XMLParse::PropsCounterAdd(node.Get(), u"stat::render.open_failed", int64_t{1});
      return hr;
    }
  }
  return device->Render_FramePut(frame, node);
}

}  // namespace dt
