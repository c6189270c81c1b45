// The sender part's helpers that do not depend on the owner.
#include "transport/sender.h"

#include <proptree/valueparse.h>
#include <runtime/clock.h>

int SenderChannelMediaBits(COutputChannel* channel, int videoBytes, int audioSamples) {
  CoXMLNode* p = channel && channel->params ? channel->params.Get() : nullptr;
  int bits = 0;
  if (videoBytes > 1 && (!p || XMLParse::NodeAttributeBoolGet(p, u"video", true))) bits |= 1;
  if (audioSamples > 1 && (!p || XMLParse::NodeAttributeBoolGet(p, u"audio", true))) bits |= 2;
  return bits;
}

bool SenderChannelRateControl(COutputChannel* channel, bool absentValue) {
  if (!channel || !channel->params) return absentValue;
  return XMLParse::NodeAttributeBoolGet(channel->params.Get(), u"rate_control", absentValue);
}

void SenderChannelParamsSet(COutputChannel* channel, const OLECHAR* params) {
  if (!channel) return;
  if (channel->params) {
    channel->params->AttributesRemoveAll();
    if (params && *params) XMLParse::NodeAttributesParse(channel->params.Get(), params, nullptr, false, eKUT_Update, false);
  }
  channel->pendingBreak = 3;
}

void SenderRateStatSet(const XMLParse::XMLNodePtr& stat, const OLECHAR* text) {
  if (stat) XMLParse::NodeAttributeStringSet(stat.Get(), u"rate_control", text);
}

double SenderFrameDelay(IUnknown* frame) {
  INT size = -1;
  const LONGLONG created = StoreValueGet(frame, kFrameCreationStamp, &size, 0);
  if (size < 0 || created == 0) return 0.0;
  return static_cast<double>(LocalTimeGet() - created) / 10000.0;
}

double SenderSpeedParse(const OLECHAR* text) {
  if (!text || !*text) return 0.0;
  return DoubleFromText(text);
}
