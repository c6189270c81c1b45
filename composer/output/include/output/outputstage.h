// COutputStage<T>: the one road out of the composer module's media objects
// (the file object now, the composer's mix output with it). Every frame the
// object sends out passes OutputFrameSend on the object's sender part: the
// frame checksum check of "cs.path" (output/checksums.h), the plug-in chain, the
// object's OnFrame, the statistics, then the object's packer output (in the
// internal-receiver mode) and its readers and output channels unless
// "output.enabled" is off.
//
// The owner T (a class over IKProxyImpl2, IKPluginsImpl and IKObjectImpl)
// supplies, called directly: ProxyOutputLock(), PluginChainRun(), the event
// part's ObjectFrameFire(), NameCopy(), StatisticsNodeGet(),
// SenderObjectGet(), ProxyInternalModeGet(), the packer's MediaReceive and
// FileSenderSend; ObjectConfigNodeGet() (its "object" node: "on_frame.sync",
// "on_frame.data", "cs.path", "cs.reset") and PropsNodeGet() (its root, which
// holds the checksum counters' "cs" node). Found by name (optional):
//   static const OLECHAR* ObjectClassNameGet()         the class name of the statistics
#pragma once

#include <atlbase.h>

#include <output/checksums.h>
#include <proptree/nodepath.h>
#include <transport/common.h>
#include <transport/statistics.h>
#include <typelib/internal.h>

template <class T>
class COutputStage {
 public:
  // One frame out. E_INVALIDARG for a null frame; the plug-in chain's
  // failure; S_FALSE when "output.enabled" is false (the steps before the
  // delivery still run); else the sender's result.
  HRESULT OutputFrameSend(BSTR channel, IUnknown* sender, IKFrame_I* frameIn) {
    if (!frameIn) return E_INVALIDARG;
    T* owner = static_cast<T*>(this);
    CritSecGuard g(owner->ProxyOutputLock());
    XMLParse::XMLNodePtr config = owner->ObjectConfigNodeGet();
    CComPtr<IKFrame_I> frame(frameIn);
    XMLParse::XMLNodePtr root = OwnerPropsRoot(owner);
    OutputChecksumCheck(m_csAnalyzer, m_csRefused, frame, config.Get(), root.Get());
    CComPtr<IKFrame_I> processed;
    const HRESULT chain = owner->PluginChainRun(owner->GetUnknown(), frame, &processed);
    if (FAILED(chain)) return chain;
    if (processed) frame = processed;
    const bool sync = config && XMLParse::NodeAttributeBoolGet(config.Get(), u"on_frame.sync", false);
    const bool data = config && XMLParse::NodeAttributeBoolGet(config.Get(), u"on_frame.data", false);
    if (channel && *channel) {
      owner->ObjectFrameFire(channel, frame, sync, data);
    } else {
      const CComBSTR name = owner->NameCopy();
      owner->ObjectFrameFire(name.m_str ? name.m_str : u"", frame, sync, data);
    }
    if (XMLParse::XMLNodePtr stat = owner->StatisticsNodeGet()) m_outputStatistics.Update(frame, stat, ClassName());
    // The internal-receiver mode: the object's own packer hands the frame to
    // its output receiver (the container that reads this object).
    if (owner->ProxyInternalModeGet() > 0) owner->PackerOutputDeliver(channel, sender, frame);
    if (!OwnerPropBool(owner, u"output.enabled", true)) return S_FALSE;
    return owner->FileSenderSend(owner->SenderObjectGet(), frame, 1, OwnerPropInt(owner, u"internal_receiver", 0));
  }

  ObjectStatistics& OutputStatistics() { return m_outputStatistics; }

 private:
  static const OLECHAR* ClassName() {
    if constexpr (requires { T::ObjectClassNameGet(); }) return T::ObjectClassNameGet();
    else return nullptr;
  }

  ObjectStatistics m_outputStatistics;
  // The checksum analyser while "cs.path" names a list (used under the
  // output lock), and the last refused path (traced once).
  CAutoObj<KCSAnalyzer> m_csAnalyzer;
  CComBSTR m_csRefused;
};
