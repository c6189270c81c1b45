// The scoped timing probe.
#include "transport/statreporter.h"

#include <proptree/nodepath.h>

StatReporter::StatReporter(KAverageTime* average, XMLParse::XMLNodePtr node, const OLECHAR* name, bool start)
    : average_(average), node_(std::move(node)), name_(name ? name : u"") {
  if (start && average_) average_->Lap();
}

StatReporter::~StatReporter() { Stop(true); }

void StatReporter::Stop(bool write) {
  if (!average_) return;
  average_->LapAdd(1);
  if (write && node_ && !name_.empty()) {
    OLECHAR text[160];
    average_->StatsText(text, true);
    XMLParse::NodeAttributeStringSet(node_.Get(), name_.c_str(), text);
  }
  average_ = nullptr;
}

void StatReporter::Drop(bool remove) {
  average_ = nullptr;
  if (remove && node_ && !name_.empty()) XMLParse::NodeAttributeRemove(node_.Get(), name_.c_str());
}
