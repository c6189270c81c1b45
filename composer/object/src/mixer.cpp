// The composer's mixer: the GL draw thread's start and stop, and the hooks
// its mix cycle calls (output format, output step, statistics).
#include <proptree/nodepath.h>

#include "kcomposer.h"

HRESULT CCoKComposer::MixerStart() { return m_mixer.Start(this); }

HRESULT CCoKComposer::MixerStop() { return m_mixer.Stop(); }

K_VID_PROPS CCoKComposer::MixOutputFormatGet() { return FormatRecordGet(eKFT_Output).vidProps; }

void CCoKComposer::MixFrameOut(IKFrame_I* frame) {
  if (!frame) return;
  const auto start = std::chrono::steady_clock::now();
  CComPtr<IKFrame_I> out(frame);
  if (XMLParse::NodeAttributeIntGet(m_objectNode.Get(), u"output.buffers", 0) > 0) {
    m_deq.DeqBufferPut(out, 200);
  } else {
    OutputFrameSend(nullptr, GetUnknown(), out);
  }
  MixStatisticSet(u"mix.output",
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

void CCoKComposer::MixStatisticSet(const OLECHAR* name, double milliseconds) {
  if (XMLParse::XMLNodePtr stat = StatisticsNodeGet()) XMLParse::NodeAttributeDoubleSet(stat.Get(), name, milliseconds);
}
