// Timed changes: applying a change, show and hide, progress, the change
// step, the readings and the ticker's next-item reaction.
#include "scenes/animation.h"

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <proptree/nodepath.h>
#include <render/ease.h>
#include <runtime/colors.h>

namespace KScenes {

namespace {

using XMLParse::NodeAttributeBoolGet;
using XMLParse::NodeAttributeDoubleGet;
using XMLParse::NodeAttributeHave;
using XMLParse::NodeAttributeStringGet;
using XMLParse::NodeAttributeStringSet;

struct StartText {
  const OLECHAR* name;
  const OLECHAR* text;
};
constexpr StartText kStartTexts[] = {
    {u"show", u"true"},        {u"x", u"0.0"},           {u"y", u"0.0"},          {u"w", u"1.0"},
    {u"h", u"1.0"},            {u"sx", u"0"},            {u"sy", u"0"},           {u"sw", u"1.0"},
    {u"sh", u"1.0"},           {u"alpha", u"1.0"},       {u"audio_gain", u"0.0"}, {u"speed", u"0.0"},
    {u"stream_idx", u""},      {u"stream_id", u""},      {u"src", u""},           {u"mask", u""},
    {u"mask_brightness", u"1.0"}, {u"mask_contrast", u"0.0"}, {u"color", u"white(255)"}, {u"bg_color", u"black(0)"},
    {u"img_filter", u""},      {u"z", u"0.0"},           {u"d", u"1.0"},          {u"r", u"0.0"},
    {u"rv", u"0.0"},           {u"rh", u"0.0"},          {u"border", u"0"},       {u"selected_face", u"0"},
    {u"cell_distance", u"0.0"}, {u"cell_dx", u"0.0"},    {u"cell_dy", u"0.0"},    {u"cell_dz", u"0.0"},
    {u"cx", u"0.0"},           {u"cy", u"0.0"},          {u"cz", u"0.0"},         {u"vert", u"0.0"},
    {u"horz", u"0.0"},         {u"rotate", u"0.0"},      {u"distance", u"0.0"},   {u"zoom", u"1.0"},
    {u"focus_distance", u"10.0"}, {u"parallax_angle", u"0.0"},
};
// Names a re-capture of an interrupted change does not read as numbers.
constexpr const OLECHAR* kNotRecaptured[] = {u"show", u"stream_idx", u"stream_id", u"src", u"mask", nullptr};

constexpr OLECHAR kFrom[] = u"node_from";
constexpr OLECHAR kHide[] = u"node_hide";

bool InListCase(const OLECHAR* const* list, std::u16string_view name) {
  for (; *list; ++list)
    if (name == *list) return true;
  return false;
}

const StartText* StartTextFind(std::u16string_view name, bool withCase) {
  for (const StartText& s : kStartTexts) {
    if (withCase ? name == s.name : _wcsicmp(std::u16string(name).c_str(), s.name) == 0) return &s;
  }
  return nullptr;
}

std::vector<XMLParse::CoXMLNode::AttributePair> Attributes(XMLParse::CoXMLNode* node) {
  std::vector<XMLParse::CoXMLNode::AttributePair> pairs;
  if (node) node->NodeAttributesSnapshot(pairs, nullptr);
  return pairs;
}

XMLParse::XMLNodePtr Child(XMLParse::CoXMLNode* node, const OLECHAR* name) {
  return node ? node->NodeChildByName(name, -1, 0) : XMLParse::XMLNodePtr();
}

// The values' attributes onto the node (replacing), their child nodes onto
// the node's children of the same names (made when missing).
void ValuesCopy(XMLParse::CoXMLNode* from, XMLParse::CoXMLNode* to, const OLECHAR* except) {
  for (const auto& a : Attributes(from)) {
    if (except && a.name == except) continue;
    to->AttributeStringSet(a.name.c_str(), static_cast<int>(a.name.size()), a.value.c_str(), true);
  }
  for (XMLParse::XMLNodePtr& c : from->NodeChildrenGet()) {
    if (c->IsText()) continue;
    const std::u16string name = c->NodeNameCopy();
    XMLParse::XMLNodePtr target = to->NodeChildByName(name.c_str(), -1, 0);
    if (!target) target = to->NodeChildCreateNamed(name.c_str(), -1, nullptr, -1);
    if (target) ValuesCopy(c.Get(), target.Get(), nullptr);
  }
}

double Wrap(double v, double w) {
  if (w > 0) return v - w * std::trunc(v / w);
  if (w < 0) {
    const double a = -w;
    const double s = v + a;
    return s - 2 * a * std::trunc(s / (2 * a)) - a;
  }
  return v;
}

// The node's value advanced by its "add" child (written back so that it
// accumulates from reading to reading).
double Advanced(XMLParse::CoXMLNode* node, const OLECHAR* name, double value, double wrap, double rate) {
  XMLParse::XMLNodePtr add = Child(node, u"add");
  if (!add) return value;
  const double amount = NodeAttributeDoubleGet(add.Get(), name, 0);
  if (amount == 0 || !std::isfinite(amount)) return value;
  value = Wrap(value + amount * (rate > 0 ? 1 / rate : 1.0 / 30), wrap);
  XMLParse::NodeAttributeDoubleSet(node, name, value);
  return value;
}

// A cos(2 pi phase / P), the phase being t folded into one period (one
// division: the phase's share of the period is the fraction of t / P).
double VaryAt(double amplitude, double period, double t) {
  if (!(period > 0) || !std::isfinite(period) || !std::isfinite(t)) return 0;
  const double turns = t / period;
  return amplitude * std::cos(2 * M_PI * (turns - std::trunc(turns)));
}

// V's "vary" oscillation at t; nothing for a period that is not a positive
// finite number.
double Oscillation(XMLParse::CoXMLNode* node, const OLECHAR* name, double t) {
  XMLParse::XMLNodePtr vary = Child(node, u"vary");
  if (!vary) return 0;
  const double amplitude = NodeAttributeDoubleGet(vary.Get(), name, 0);
  if (!(std::fabs(amplitude) >= 0.0001)) return 0;
  double period = NodeAttributeDoubleGet(vary.Get(), u"time", 10);
  if (XMLParse::XMLNodePtr own = Child(vary.Get(), u"time")) period = NodeAttributeDoubleGet(own.Get(), name, period);
  return VaryAt(amplitude, period, t);
}

// The snapshot when it holds the attribute and its change is not past the
// end; the progress in `p` (-1 without one).
ElementPtr RunningSnapshot(CoElement* element, const OLECHAR* name, double t, double* p) {
  *p = -1;
  ElementPtr snap = ObjectElementGet(element, kFrom, false);
  if (!snap || !NodeAttributeHave(snap.Get(), name)) return {};
  *p = ElementChangeProgress(element, snap.Get(), t);
  if (*p > 1) {
    *p = -1;
    return {};
  }
  return snap;
}

void Capture(CoElement* snap, CoElement* element, const std::u16string& name) {
  bool found = false;
  const std::u16string current = NodeAttributeStringGet(element, name.c_str(), nullptr, &found);
  const StartText* start = StartTextFind(name, false);
  NodeAttributeStringSet(snap, name.c_str(), found ? current.c_str() : (start ? start->text : u""));
}


// --- kept readings -------------------------------------------------------------
//
// A number read once per frame looks up the same nodes and attributes every
// time: the snapshot and the hide state in the object map, the "add" and
// "vary" children, the attribute on each. A kept reading holds what those
// look-ups found (the attributes themselves, so values set in place are
// seen at once) with each node's shape count; while no shape has moved it
// reads and writes the typed values directly, without paths and without
// text. Any structural change (an attribute added or removed, a child or
// object entered or removed) makes the next reading look everything up
// again, through the same look-ups as the plain path.
//
// Values the reading only reads (the "add" amounts, the "vary" amplitude
// and periods) are kept as copies with the write count each attribute had
// when it was copied under its node's lock. While the count stands, the
// copy is the value and no lock is taken; a set moves the count, and the
// next reading copies again. The nodes the reading writes (the snapshot's
// "_stream_last_", the advanced value) are read and written under one hold
// of their lock each.

using XMLParse::XMLAttributePtr;
using XMLParse::XMLNodePtr;

// A node a reading depends on, with its shape when it was looked up (no
// node: nothing to check beyond the node that would hold it).
struct Held {
  XMLNodePtr node;
  uint32_t shape = 0;
  void Take(XMLNodePtr n) {
    node = std::move(n);
    shape = node ? node->NodeShapeGet() : 0;
  }
  bool Holds() const { return !node || node->NodeShapeGet() == shape; }
};

XMLAttributePtr Find(const Held& h, const OLECHAR* name) {
  return h.node ? h.node->AttributeFindOrCreate(name, -1, false) : XMLAttributePtr();
}

// Under the holding node's lock.
double Value(const XMLAttributePtr& a, double defaultValue) { return a ? a->AttributeDoubleValue() : defaultValue; }

// A read-only value of a held node: the attribute, and the copy of its
// number with the write count it was taken at.
struct Copied {
  XMLAttributePtr attribute;
  double value = 0;
  uint32_t writes = 0;
  bool current = false;

  void Take(XMLAttributePtr a) {
    attribute = std::move(a);
    current = false;
  }
  explicit operator bool() const { return attribute != nullptr; }

  // The number (`defaultValue` without the attribute): the copy while the
  // attribute's count stands, else read anew under the node's lock. A
  // timer's number moves with the clock, so it is never kept.
  double Get(XMLParse::CoXMLNode* node, double defaultValue) {
    if (!attribute) return defaultValue;
    if (current && attribute->AttributeWritesGet() == writes) return value;
    std::lock_guard<XMLParse::NodeMutex> g(node->NodeLock());
    writes = attribute->AttributeWritesGet();
    value = attribute->AttributeDoubleValue();
    current = attribute->Kind() != eXVK_Timer;
    return value;
  }
};

struct NumberReading {
  std::u16string name;
  bool kept = false;  // false: the name is read through the plain path
  uint32_t elementShape = 0;
  Held snap, snapAdd, hide, add, vary, varyTime;
  // On the snapshot: the name, "_stream_last_", "_start_", "_change_time_",
  // "_delay_time_", "_change_accel_".
  XMLAttributePtr from, last, start, changeTime, delayTime, accel;
  // On the value node (hide state or element).
  XMLAttributePtr to;
  // Only read: the name on the snapshot's "add" and on the value node's
  // "add" and "vary", "time" on "vary", the name on "vary"'s "time".
  Copied fromAmount, toAmount, amplitude, period, ownPeriod;

  bool Holds(CoElement* element) const {
    return element->NodeShapeGet() == elementShape && snap.Holds() && snapAdd.Holds() && hide.Holds() &&
           add.Holds() && vary.Holds() && varyTime.Holds();
  }

  void LookUp(CoElement* element) {
    // The element's shape first: a change that lands during the look-ups
    // makes the next reading look up again.
    elementShape = element->NodeShapeGet();
    snap.Take(element->ObjectsMapNodeGet(kFrom));
    hide.Take(element->ObjectsMapNodeGet(kHide));
    XMLParse::CoXMLNode* v = hide.node ? hide.node.Get() : element;
    snapAdd.Take(Child(snap.node.Get(), u"add"));
    add.Take(Child(v, u"add"));
    vary.Take(Child(v, u"vary"));
    varyTime.Take(Child(vary.node.Get(), u"time"));
    const OLECHAR* n = name.c_str();
    from = Find(snap, n);
    last = Find(snap, u"_stream_last_");
    start = Find(snap, u"_start_");
    changeTime = Find(snap, u"_change_time_");
    delayTime = Find(snap, u"_delay_time_");
    accel = Find(snap, u"_change_accel_");
    fromAmount.Take(Find(snapAdd, n));
    to = v->AttributeFindOrCreate(n, -1, false);
    toAmount.Take(Find(add, n));
    amplitude.Take(Find(vary, n));
    period.Take(Find(vary, u"time"));
    ownPeriod.Take(Find(varyTime, n));
  }
};

// Names read through the plain path only: "::" paths, indexed names and the
// naming attribute (whose value is the node's name).
bool NameKept(CoElement* element, const std::u16string& name) {
  if (name.empty()) return false;
  for (OLECHAR c : name)
    if (c == u':' || c == u'[') return false;
  const OLECHAR* naming = element->NamingAttribute();
  return !naming || name != naming;
}

// The step an "add" amount makes per reading; 0 when it does not move.
double AddStep(Copied& amount, const Held& addNode, double rate) {
  const double a = amount.Get(addNode.node.Get(), 0);
  if (a == 0 || !std::isfinite(a)) return 0;
  return a * (rate > 0 ? 1 / rate : 1.0 / 30);
}

// A value node's reading advanced by `step` (written back in place), under
// its node's lock (held). `missing` is set when an advance has no attribute
// to go into: the caller writes it through the plain path, which adds it.
double AdvancedLocked(const XMLAttributePtr& value, double step, double defaultValue, double wrap, bool* missing) {
  if (!value) {
    if (step == 0) return defaultValue;
    *missing = true;
    return Wrap(defaultValue + step, wrap);
  }
  double v = value->AttributeDoubleValue();
  if (step != 0) {
    v = Wrap(v + step, wrap);
    value->AttributeDoubleSet(v);
  }
  return v;
}

// ElementChangeProgress over the kept snapshot attributes, under the
// snapshot's lock (held); an attribute the snapshot lacks is written
// through the plain path (which adds it).
double ProgressLocked(const NumberReading& k, double t) {
  XMLParse::CoXMLNode* snap = k.snap.node.Get();
  if (t < 0) t = Value(k.last, -1);
  else if (k.last) k.last->AttributeDoubleSet(t);
  else XMLParse::NodeAttributeDoubleSet(snap, u"_stream_last_", t);
  if (t < 0 || !std::isfinite(t)) return 0;
  const double s = Value(k.start, -1);
  const bool timed = k.changeTime != nullptr;
  const double c = Value(k.changeTime, 0);
  const double w = Value(k.delayTime, 0);
  if (timed && !(c > 0)) return 2;
  if (s < 0) {
    if (k.start) k.start->AttributeDoubleSet(t);
    else XMLParse::NodeAttributeDoubleSet(snap, u"_start_", t);
    return 0;
  }
  if (!(c > 0)) return 0;
  const double e = t - s;
  double p = e > w ? (e - w) / c : 0;
  if (p <= 1) p = ChangeEase(p, Value(k.accel, 1));
  return p;
}

double OscillationKept(NumberReading& k, double t) {
  if (!k.vary.node || !k.amplitude) return 0;
  XMLParse::CoXMLNode* vary = k.vary.node.Get();
  const double amplitude = k.amplitude.Get(vary, 0);
  if (!(std::fabs(amplitude) >= 0.0001)) return 0;
  double period = k.period.Get(vary, 10);
  if (k.varyTime.node && k.ownPeriod) period = k.ownPeriod.Get(k.varyTime.node.Get(), period);
  return VaryAt(amplitude, period, t);
}

// The reading of ElementDoubleAt over kept look-ups: the same steps, the
// same writes.
double DoubleAtKept(CoElement* element, NumberReading& k, double defaultValue, double t, double wrap, double rate) {
  // The oscillation reads copies only: it goes first, so that its
  // arithmetic overlaps the locked steps.
  const double oscillation = OscillationKept(k, t);
  double p = -1, from = defaultValue;
  bool running = false, fromMissing = false;
  if (k.snap.node && k.from) {
    // The snapshot's own advance is read before its lock is taken.
    const double fromStep = AddStep(k.fromAmount, k.snapAdd, rate);
    std::lock_guard<XMLParse::NodeMutex> g(k.snap.node->NodeLock());
    p = ProgressLocked(k, t);
    running = !(p > 1);
    if (!running) p = -1;
    // The from-value advances only while the change runs.
    if (running && p >= 0) from = AdvancedLocked(k.from, fromStep, defaultValue, wrap, &fromMissing);
  }
  XMLParse::CoXMLNode* v = k.hide.node ? k.hide.node.Get() : element;
  const double toStep = AddStep(k.toAmount, k.add, rate);
  bool missing = false;
  double to;
  {
    std::lock_guard<XMLParse::NodeMutex> g(v->NodeLock());
    to = AdvancedLocked(k.to, toStep, defaultValue, wrap, &missing);
  }
  if (missing) XMLParse::NodeAttributeDoubleSet(v, k.name.c_str(), to);
  double value = to;
  if (running && p >= 0) value = p >= 1 ? to : from * (1 - p) + to * p;
  return value + oscillation;
}

// The readings' lock: held for one reading (a few hundred nanoseconds; a
// look-up after a change of shape for a few microseconds), so a waiter
// spins briefly and then lets other threads run.
class ReadingsLock {
 public:
  void lock() {
    for (int spins = 0; held_.exchange(true, std::memory_order_acquire); ++spins) {
      while (held_.load(std::memory_order_relaxed)) {
        if (spins < 64) __builtin_ia32_pause();
        else std::this_thread::yield();
      }
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// Readings kept per element; names past this many are read plainly (a
// client that reads arbitrary names grows nothing without bound).
constexpr size_t kReadingsKept = 64;

}  // namespace

struct CoElement::Readings {
  ReadingsLock lock;
  std::vector<std::unique_ptr<NumberReading>> numbers;

  // The kept reading of the name (made at its first reading); null when no
  // more are kept.
  NumberReading* NumberFind(CoElement* element, const OLECHAR* name) {
    const std::u16string_view n(name);
    for (auto& r : numbers)
      if (r->name == n) return r.get();
    if (numbers.size() >= kReadingsKept) return nullptr;
    auto made = std::make_unique<NumberReading>();
    made->name.assign(n);
    made->kept = NameKept(element, made->name);
    if (made->kept) made->LookUp(element);
    numbers.push_back(std::move(made));
    return numbers.back().get();
  }
};

CoElement::Readings* CoElement::ReadingsGet() { return AtomicMakeOnce(readings_); }

CoElement::~CoElement() { delete readings_.load(std::memory_order_acquire); }

const OLECHAR* const kAnimatableNames[] = {
    u"show",   u"x",         u"y",          u"w",          u"h",          u"sx",           u"sy",
    u"sw",     u"sh",        u"alpha",      u"audio_gain", u"speed",      u"stream_idx",   u"stream_id",
    u"src",    u"mask",      u"mask_brightness", u"mask_contrast", u"color", u"bg_color",  u"img_filter",
    u"z",      u"d",         u"r",          u"rv",         u"rh",         u"border",       u"selected_face",
    u"cell_distance", u"cell_dx", u"cell_dy", u"cell_dz",  u"cx",         u"cy",           u"cz",
    u"vert",   u"horz",      u"rotate",     u"distance",   u"zoom",       nullptr};
const OLECHAR* const kNestedTypes[] = {u"group", u"block", u"cube", u"face",  u"polygon", u"star",   u"matrix",
                                       u"img",   u"video", u"text", u"roll",  u"crawl",   u"ticker", u"object",
                                       nullptr};

bool NameIsAnimatable(const OLECHAR* name) {
  if (!name) return false;
  for (const OLECHAR* const* n = kAnimatableNames; *n; ++n)
    if (_wcsicmp(name, *n) == 0) return true;
  return false;
}

const OLECHAR* AnimatedStartText(const OLECHAR* name) {
  const StartText* s = name ? StartTextFind(name, false) : nullptr;
  return s ? s->text : nullptr;
}

double ChangeEase(double x, double acceleration) { return EaseCurve(x, acceleration); }

HRESULT ElementChangeApply(CoElement* element, CoElement* values, double changeTime, double delay, double* duration) {
  if (duration) *duration = 0;
  if (!element || !values) return E_INVALIDARG;
  if (!(changeTime > 0)) {
    ValuesCopy(values, element, nullptr);
    return S_OK;
  }
  bool created = false;
  ElementPtr snap = ObjectElementGet(element, kFrom, true, &created);
  if (!snap) {
    ValuesCopy(values, element, nullptr);
    return E_OUTOFMEMORY;
  }
  if (!created) {
    // A change runs: it goes on from the values drawn at its last reading.
    for (const auto& a : Attributes(snap.Get())) {
      if (!StartTextFind(a.name, true) || InListCase(kNotRecaptured, a.name)) continue;
      const double now = ElementDoubleAt(element, a.name.c_str(), 0, -1, 0, 0);
      XMLParse::NodeAttributeDoubleSet(snap.Get(), a.name.c_str(), now);
    }
    XMLParse::NodeAttributeRemove(snap.Get(), u"_start_");
  }
  const double accel = NodeAttributeDoubleGet(values, u"_change_accel_", -1000);
  if (accel > -1000) XMLParse::NodeAttributeDoubleSet(snap.Get(), u"_change_accel_", accel);
  for (const auto& a : Attributes(values)) {
    if (!StartTextFind(a.name, false) || NodeAttributeHave(snap.Get(), a.name.c_str())) continue;
    Capture(snap.Get(), element, a.name);
  }
  ValuesCopy(values, element, u"_change_accel_");
  const int showHide = ElementShowHideBegin(snap.Get(), element, changeTime, delay, duration);
  if (showHide == 0) {
    bool beyondAccel = false;
    for (const auto& a : Attributes(snap.Get()))
      if (a.name != u"_change_accel_") beyondAccel = true;
    if (!beyondAccel) {
      element->ObjectsMapRemove(kFrom);
      return S_OK;
    }
  }
  XMLParse::NodeAttributeDoubleSet(snap.Get(), u"_change_time_", changeTime);
  if (ElementPtr hide = ObjectElementGet(element, kHide, false)) {
    for (const auto& a : Attributes(hide.Get())) {
      if (!StartTextFind(a.name, false) || NodeAttributeHave(snap.Get(), a.name.c_str())) continue;
      Capture(snap.Get(), element, a.name);
    }
  }
  return S_OK;
}

int ElementShowHideBegin(CoElement* snap, CoElement* element, double changeTime, double delay, double* duration) {
  if (duration) *duration = 0;
  if (!snap || !element) return 0;
  const bool from = NodeAttributeBoolGet(snap, u"show", true);
  const bool to = NodeAttributeBoolGet(element, u"show", true);
  if (to) element->ObjectsMapRemove(kHide);  // a show ends a hide still running
  if (from == to) return 0;
  XMLParse::XMLNodePtr n = Child(element, to ? u"on_show" : u"on_hide");
  if (n && n->AttributeCount() == 0) {
    XMLParse::NodeAttributeRemove(snap, u"show");
    element->ObjectsMapRemove(kHide);
    return 0;
  }
  XMLParse::CoXMLNode* target = snap;
  ElementPtr hide;
  if (!to) {
    hide = ObjectElementGet(element, kHide, true);
    if (!hide) return 0;
    hide->NodeClear(false);
    element->NodeAttributesCopy(hide.Get(), eKUT_Update, nullptr, nullptr, nullptr);
    for (const OLECHAR* sub : {u"add", u"vary"}) {
      if (XMLParse::XMLNodePtr c = Child(element, sub)) {
        XMLParse::XMLNodePtr copy = hide->NodeChildCreateNamed(sub, -1, nullptr, -1);
        if (copy) c->NodeCopyTo(copy.Get(), true, eKUT_ClearDest, nullptr);
      }
    }
    target = hide.Get();
  }
  double d = 0;
  if (n) {
    const bool nested = NodeAttributeBoolGet(n.Get(), u"nested", false);
    const double k = NodeAttributeDoubleGet(n.Get(), u"delay", 0.5);
    if (!nested) {
      XMLParse::NodeAttributeDoubleSet(snap, u"_delay_time_", delay);
      d = changeTime;
    } else {
      if (to) {
        d = changeTime * k;
        if (delay > 0) XMLParse::NodeAttributeDoubleSet(snap, u"_delay_time_", delay);
      }
      for (ElementPtr& child : element->ElementChildrenGet()) {
        if (child->TypeIndexIn(kNestedTypes) < 0) continue;
        NodeAttributeStringSet(child.Get(), u"show", to ? u"false" : u"true");
        double own = 0;
        ElementChange(child.Get(), u"show", to ? u"true" : u"false", changeTime, d + delay, &own);
        d += own * k;
      }
      if (!to) {
        if (d + delay > 0) XMLParse::NodeAttributeDoubleSet(snap, u"_delay_time_", d + delay);
        d += changeTime * k;
      }
    }
    for (const auto& a : Attributes(n.Get()))
      target->AttributeStringSet(a.name.c_str(), static_cast<int>(a.name.size()), a.value.c_str(), true);
  } else {
    XMLParse::NodeAttributeDoubleSet(snap, u"_delay_time_", delay);
    d = changeTime;
    XMLParse::NodeAttributeIntSet(target, u"alpha", 0);
  }
  if (duration) *duration = d;
  return to ? 1 : -1;
}

double ElementChangeProgress(CoElement* element, CoElement* snapshot, double t) {
  ElementPtr held;
  if (!snapshot) {
    held = ObjectElementGet(element, kFrom, false);
    snapshot = held.Get();
  }
  if (!snapshot) return 0;
  if (t < 0) t = NodeAttributeDoubleGet(snapshot, u"_stream_last_", -1);
  else XMLParse::NodeAttributeDoubleSet(snapshot, u"_stream_last_", t);
  if (t < 0 || !std::isfinite(t)) return 0;
  const double s = NodeAttributeDoubleGet(snapshot, u"_start_", -1);
  bool timed = false;
  const double c = NodeAttributeDoubleGet(snapshot, u"_change_time_", 0, &timed);
  const double w = NodeAttributeDoubleGet(snapshot, u"_delay_time_", 0);
  // A change written with no time (a ticker reaction without "time") is
  // over at once; one whose time is not written yet has not begun.
  if (timed && !(c > 0)) return 2;
  if (s < 0) {
    XMLParse::NodeAttributeDoubleSet(snapshot, u"_start_", t);
    return 0;
  }
  if (!(c > 0)) return 0;
  const double e = t - s;
  double p = e > w ? (e - w) / c : 0;
  if (p <= 1) p = ChangeEase(p, NodeAttributeDoubleGet(snapshot, u"_change_accel_", 1));
  return p;
}

int ElementChangeStep(CoElement* element, double t, double* progress, int* direction) {
  if (t < 0 || !element) return 0;
  if (progress) *progress = 0;
  if (direction) *direction = 0;
  ElementPtr snap = ObjectElementGet(element, kFrom, false);
  if (!snap) return 0;
  const double p = ElementChangeProgress(element, snap.Get(), t);
  if (p > 1) {
    element->ObjectsMapRemove(kFrom);
    element->ObjectsMapRemove(kHide);
    return 1;
  }
  if (progress) *progress = p;
  const bool from = NodeAttributeBoolGet(snap.Get(), u"show", true), to = NodeAttributeBoolGet(element, u"show", true);
  if (direction) *direction = from && !to ? -1 : (!from && to ? 1 : 0);
  return -1;
}

double ElementDoubleAt(CoElement* element, const OLECHAR* name, double defaultValue, double t, double wrap,
                       double rate) {
  if (!element || !name) return defaultValue;
  if (CoElement::Readings* readings = element->ReadingsGet()) {
    std::lock_guard<ReadingsLock> g(readings->lock);
    if (NumberReading* k = readings->NumberFind(element, name); k && k->kept) {
      if (!k->Holds(element)) k->LookUp(element);
      return DoubleAtKept(element, *k, defaultValue, t, wrap, rate);
    }
  }
  double p = -1;
  ElementPtr snap = RunningSnapshot(element, name, t, &p);
  ElementPtr hide = ObjectElementGet(element, kHide, false);
  XMLParse::CoXMLNode* v = hide ? static_cast<XMLParse::CoXMLNode*>(hide.Get()) : element;
  double value;
  const double to = Advanced(v, name, NodeAttributeDoubleGet(v, name, defaultValue), wrap, rate);
  if (snap && p >= 0) {
    const double from = Advanced(snap.Get(), name, NodeAttributeDoubleGet(snap.Get(), name, defaultValue), wrap, rate);
    value = p >= 1 ? to : from * (1 - p) + to * p;
  } else {
    value = to;
  }
  return value + Oscillation(v, name, t);
}

uint32_t ElementColorAt(CoElement* element, const OLECHAR* name, uint32_t defaultColor, double t) {
  if (!element || !name) return defaultColor;
  double p = -1;
  ElementPtr snap = RunningSnapshot(element, name, t, &p);
  ElementPtr hide = ObjectElementGet(element, kHide, false);
  XMLParse::CoXMLNode* v = hide ? static_cast<XMLParse::CoXMLNode*>(hide.Get()) : element;
  auto color = [&](XMLParse::CoXMLNode* node) {
    bool found = false;
    const std::u16string text = NodeAttributeStringGet(node, name, nullptr, &found);
    return found ? ColorFromString(text.c_str(), defaultColor) : defaultColor;
  };
  const uint32_t to = color(v);
  if (!snap || p < 0) return to;
  const uint32_t from = color(snap.Get());
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const double a = (from >> shift) & 0xFF, b = (to >> shift) & 0xFF;
    const double mixed = std::floor(a * (1 - p) + b * p + 0.5);
    out |= static_cast<uint32_t>(std::clamp(mixed, 0.0, 255.0)) << shift;
  }
  return out;
}

int ElementIntAt(CoElement* element, const OLECHAR* name, double t, int* from, double* progress, int defaultValue) {
  if (progress) *progress = -1;
  if (!element || !name) return defaultValue;
  const int current = XMLParse::NodeAttributeIntGet(element, name, defaultValue);
  double p = -1;
  ElementPtr snap = RunningSnapshot(element, name, t, &p);
  if (progress) *progress = p;
  if (from) *from = snap ? XMLParse::NodeAttributeIntGet(snap.Get(), name, defaultValue) : current;
  return current;
}

std::u16string ElementStringAt(CoElement* element, const OLECHAR* name, double t, std::u16string* from,
                               double* progress, const OLECHAR* defaultValue) {
  if (progress) *progress = -1;
  if (!element || !name) return defaultValue ? defaultValue : u"";
  const std::u16string current = NodeAttributeStringGet(element, name, defaultValue);
  double p = -1;
  ElementPtr snap = RunningSnapshot(element, name, t, &p);
  if (progress) *progress = p;
  if (from) *from = snap ? NodeAttributeStringGet(snap.Get(), name, defaultValue) : current;
  return current;
}

bool ElementShowAt(CoElement* element, const OLECHAR* name, bool defaultValue, bool* found) {
  if (!element || !name) return defaultValue;
  const bool own = NodeAttributeBoolGet(element, name, defaultValue, found);
  ElementPtr snap = ObjectElementGet(element, kFrom, false);
  if (snap && NodeAttributeHave(snap.Get(), name)) return own || NodeAttributeBoolGet(snap.Get(), name, defaultValue);
  return own;
}

bool ElementTickerNext(CoElement* element, bool newPeriod) {
  if (!newPeriod || !element) return false;
  XMLParse::XMLNodePtr reaction = Child(element, u"on_ticker_next");
  if (!reaction) return false;
  XMLParse::XMLNodePtr add = Child(reaction.Get(), u"add"), set = Child(reaction.Get(), u"set");
  if (!add && !set) return true;
  bool fresh = false;
  ElementPtr restore = ObjectElementGet(element, u"_ticker_next_restore_", true, &fresh);
  ElementPtr snap = ObjectElementGet(element, kFrom, true);
  if (!snap) return true;
  snap->NodeClear(false);
  element->NodeAttributesCopy(snap.Get(), eKUT_Update, nullptr, nullptr, nullptr);
  for (const auto& a : Attributes(add.Get())) {
    if (a.value.empty()) continue;
    if (fresh && restore) {
      bool found = false;
      const std::u16string before = NodeAttributeStringGet(element, a.name.c_str(), nullptr, &found);
      if (found) NodeAttributeStringSet(restore.Get(), a.name.c_str(), before.c_str());
    }
    const double amount = NodeAttributeDoubleGet(add.Get(), a.name.c_str(), 0);
    XMLParse::NodeAttributeDoubleSet(element, a.name.c_str(),
                                     NodeAttributeDoubleGet(element, a.name.c_str(), 0) + amount);
  }
  if (set) ValuesCopy(set.Get(), element, nullptr);
  XMLParse::NodeAttributeDoubleSet(snap.Get(), u"_change_time_", NodeAttributeDoubleGet(reaction.Get(), u"time", 0));
  XMLParse::NodeAttributeRemove(snap.Get(), u"_start_");
  XMLParse::NodeAttributeRemove(snap.Get(), u"_delay_time_");
  return true;
}

}  // namespace KScenes
