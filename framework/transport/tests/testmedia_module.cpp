// The media object class of the transport tests, in a module of its own.
#include <atlbase.h>
#include <atlcom.h>

#include <object/objectimpl.h>
#include <object/pluginsimpl.h>
#include <object/propsimpl.h>
#include <runtime/module.h>

#include "testmedia.h"
#include "transport/proxy.h"
#include "transport/senderinfo.h"

namespace {

class ATL_NO_VTABLE CTestMedia : public CComObjectRootEx<CComMultiThreadModel>,
                                 public CComCoClass<CTestMedia, &CLSID_TransportTestMedia>,
                                 public IKObjectImpl<CTestMedia>,
                                 public IKPropsImpl<CTestMedia, IKPropsDual>,
                                 public IKPluginsImpl<CTestMedia, IKPlugins_I>,
                                 public IKProxyImpl2<CTestMedia>,
                                 public IKSenderInfoImpl<CTestMedia>,
                                 public IConnectionPointContainerImpl<CTestMedia> {
 public:
  DECLARE_REGISTRY_CLASS(u"Transport Test Media", nullptr, nullptr, u"Free")

  BEGIN_COM_MAP(CTestMedia)
  COM_INTERFACE_ENTRY(IKObject)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKPlugins_I)
  COM_INTERFACE_ENTRY2(IKPlugins, IKPlugins_I)
  COM_INTERFACE_ENTRY(IKReceiver_I)  // frames come in
  COM_INTERFACE_ENTRY(IKPacker_I)
  COM_INTERFACE_ENTRY(IKFormat)
  COM_INTERFACE_ENTRY(IKSender_I)  // and go out
  COM_INTERFACE_ENTRY(IKSource)
  COM_INTERFACE_ENTRY(IKXSource_I)
  COM_INTERFACE_ENTRY(IKSenders)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CTestMedia)
  CONNECTION_POINT_ENTRY(__uuidof(IKEvents))
  END_CONNECTION_POINT_MAP()

  void FinalRelease() {
    ProxyConverterStop();
    PackerStop();
    SenderDisconnectAll();
  }

  // The start step: the packer runs (with the given receiver), the sender
  // claims the object's name and publishes itself when "external_access"
  // is set.
  HRESULT OnObjectStart(IUnknown* source, CComBSTR& name, eKState& state) {
    PackerStart(source);
    if (name.Length() > 0) SenderNameRegister(name, false);
    if (OwnerPropBool(this, u"external_access", false)) SenderExternalAccessSet(1);
    state = eKS_Running;
    return S_OK;
  }
  HRESULT OnObjectClose() {
    ProxyConverterStop();
    PackerStop();
    SenderExternalAccessSet(0);
    return S_OK;
  }

  // The output step: under the output lock the plug-in chain, the packer's
  // output receiver when one is attached, then the sender (unless
  // "output.enabled" is off).
  HRESULT OutputFrameDeliver(BSTR channel, IUnknown* sender, IKFrame_I* frame) {
    CritSecGuard g(ProxyOutputLock());
    CComPtr<IKFrame_I> out(frame);
    CComPtr<IKFrame_I> processed;
    if (SUCCEEDED(PluginChainRun(GetUnknown(), frame, &processed)) && processed) out = processed;
    if (ProxyInternalModeGet() > 0) IKPackerImpl<CTestMedia>::MediaReceive(channel, sender, out);
    if (!OwnerPropBool(this, u"output.enabled", true)) return S_OK;
    return Sender_SendMedia(GetUnknown(), out, 1, OwnerPropInt(this, u"internal_receiver", 0));
  }
};

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_TransportTestMedia, CTestMedia)
END_OBJECT_MAP()

class CTestMediaModule : public ATL::CAtlDllModuleT<CTestMediaModule> {
 public:
  DECLARE_OBJECT_MAP(ObjectMap)
};

CTestMediaModule _AtlModule;

}  // namespace

CALDRE_FRAMEWORK_MODULE(_AtlModule)
