// The "cg" command.
#include "common/cgcommand.h"

#include <cmath>
#include <string>

#include <atlbase.h>

#include <proptree/nodepath.h>
#include <proptree/xmltext.h>

using XMLParse::CoXMLNode;

namespace {

std::u16string Text(CoXMLNode* node, const OLECHAR* name) { return XMLParse::NodeAttributeStringGet(node, name); }
double Seconds(CoXMLNode* node, const OLECHAR* name) { return XMLParse::NodeAttributeDoubleGet(node, name, 0.0); }

CComBSTR Path(const OLECHAR* base, const std::u16string& path) {
  return CComBSTR((std::u16string(base ? base : u"") + path).c_str());
}

CComBSTR NodeText(CoXMLNode* node) {
  CComBSTR text;
  XMLParse::NodeAttributesSave(node, &text);
  return text;
}

}  // namespace

HRESULT CgCommand(IKVCharGen* cg, const OLECHAR* baseFolder, CoXMLNode* params) {
  CComQIPtr<IKVCharGenSchedule> schedule(cg);
  if (!cg || !schedule) return E_ACCESSDENIED;
  if (!params) return S_OK;
  const bool clear = XMLParse::NodeAttributeBoolGet(params, u"clear", false);
  // Load a project.
  const std::u16string load = Text(params, u"load");
  if (!load.empty()) {
    XMLParse::NodeAttributeStringSet(params, u"load", u"0");
    cg->CGLoad(Path(baseFolder, load), clear, NodeText(params));
  }
  const std::u16string display = Text(params, u"display");
  const std::u16string set = Text(params, u"set");
  const std::u16string timeline = Text(params, u"timeline-start");
  const double timeIn = Seconds(params, u"cg-time-in");
  const double ramp = Seconds(params, u"cg-time-ramp");
  const double showTime = Seconds(params, u"cg-time-show");
  if (!display.empty()) {
    // Show or hide an item: at once when it exists and no time is given,
    // else through the schedule.
    CComBSTR item(display.c_str());
    CComBSTR param(Text(params, u"param").c_str());
    LONG index = -1;
    const bool found = SUCCEEDED(cg->CGItemFind(item, &index));
    bool given = false;
    const bool show = XMLParse::NodeAttributeBoolGet(params, u"cg-show", true, &given);
    if (found && timeIn <= 0) {
      if (show) cg->CGItemDisplay(item, param, ramp, showTime, ramp);
      else cg->CGItemDisplay(item, param, -ramp, 0, 0);
    } else {
      CG_SCHEDULE_TIMES times{};
      times.dblScheduledTime = timeIn;
      times.dblIntroTime = ramp;
      times.dblShowTime = showTime;
      times.dblExitTime = ramp;
      times.nShowHide = given ? (show ? 1 : -1) : 0;
      schedule->ScheduleItemDisplay(item, found ? 0 : 1, param, &times);
    }
  } else if (!set.empty()) {
    // Change an item's properties, then its text; the ramp goes with the
    // first change only.
    CComBSTR item(set.c_str());
    const std::u16string param = Text(params, u"param");
    const std::u16string text = Text(params, u"text");
    LONG rampMs = static_cast<LONG>(std::lround(ramp * 1000.0));
    if (!param.empty()) {
      cg->CGItemPropSet(item, nullptr, CComBSTR(param.c_str()), 0, rampMs);
      rampMs = 0;
    }
    if (!text.empty()) cg->CGItemPropSet(item, CComBSTR(u"text"), CComBSTR(text.c_str()), 0, rampMs);
  } else if (!timeline.empty()) {
    const std::u16string path = Text(params, u"timeline-path");
    if (!path.empty()) {
      XMLParse::XMLNodePtr copy(u"param", nullptr, nullptr);
      params->NodeAttributesCopy(copy.Get(), eKUT_Update, nullptr, nullptr, nullptr);
      XMLParse::NodeAttributeBoolSet(copy.Get(), u"load-items", false);
      XMLParse::NodeAttributeBoolSet(copy.Get(), u"load-compositions", false);
      XMLParse::NodeAttributeBoolSet(copy.Get(), u"load-schedule", true);
      cg->CGLoad(Path(baseFolder, path), clear, NodeText(copy.Get()));
    }
    schedule->ScheduleStart(CComBSTR(timeline.c_str()), -timeIn, Seconds(params, u"cg-time-cycle"),
                            XMLParse::NodeAttributeBoolGet(params, u"stop-other", false));
  }
  return S_OK;
}
