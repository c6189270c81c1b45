// Timed changes of scene elements: a change with a time is recorded on the
// element as a from-snapshot (the named object "node_from") and the drawing
// reads every animated attribute at the scene time through the readings
// below; show and hide animate through the "on_show" and "on_hide"
// sub-nodes (also across nested children), "add" moves an attribute on
// continuously and "vary" makes it oscillate. Times are scene seconds.
//
// Client threads apply changes while the draw thread reads and steps them;
// every access holds the node's own lock for that access only, so a frame
// may see a change partly applied, never a torn value.
#pragma once

#include <cstdint>
#include <string>

#include "scenes/element.h"

namespace KScenes {

// The names a change animates (40, the element setters' list).
extern const OLECHAR* const kAnimatableNames[];
bool NameIsAnimatable(const OLECHAR* name);
// The text a changing attribute starts from when the element lacks it
// (42 names: the list above and "focus_distance", "parallax_angle"); null
// for a name that is not animated.
const OLECHAR* AnimatedStartText(const OLECHAR* name);
// The nested types that nested showing and hiding reach.
extern const OLECHAR* const kNestedTypes[];

// The eased progress of changes (one curve for the whole system).
double ChangeEase(double x, double acceleration);

// Applies the new values (attributes, and child nodes recursively) to the
// element, animated over `changeTime` after `delay` when changeTime > 0;
// `duration` receives the time a show or hide takes, nested children
// included.
HRESULT ElementChangeApply(CoElement* element, CoElement* values, double changeTime, double delay,
                           double* duration = nullptr);
// +1 the change shows the element, -1 hides it, 0 neither or at once.
int ElementShowHideBegin(CoElement* snapshot, CoElement* element, double changeTime, double delay, double* duration);
// The eased progress of the element's change at t (negative: the last time
// read); above 1 when it is over; 0 without a change.
double ElementChangeProgress(CoElement* element, CoElement* snapshot, double t);
// 0 no change (or t < 0), 1 the change ended now (its state removed), -1
// running, with its progress and direction (-1 hiding, +1 showing, 0).
int ElementChangeStep(CoElement* element, double t, double* progress = nullptr, int* direction = nullptr);

// Readings at scene time t. Numbers wrap by `wrap` (> 0: into 0..wrap,
// < 0: into -|wrap|..|wrap|, 0: none); `rate` is the reader's frame rate
// (0: 30), the step of "add".
double ElementDoubleAt(CoElement* element, const OLECHAR* name, double defaultValue, double t, double wrap = 0,
                       double rate = 0);
uint32_t ElementColorAt(CoElement* element, const OLECHAR* name, uint32_t defaultColor, double t);
int ElementIntAt(CoElement* element, const OLECHAR* name, double t, int* from = nullptr, double* progress = nullptr,
                 int defaultValue = 0);
std::u16string ElementStringAt(CoElement* element, const OLECHAR* name, double t, std::u16string* from = nullptr,
                               double* progress = nullptr, const OLECHAR* defaultValue = u"");
bool ElementShowAt(CoElement* element, const OLECHAR* name = u"show", bool defaultValue = true,
                   bool* found = nullptr);

// The "on_ticker_next" reaction at a new ticker period; true when the
// element has one.
bool ElementTickerNext(CoElement* element, bool newPeriod);

// The element change step of every setter: a content replacement (no name,
// a text with "<") or an attribute change (name, or a name=value list
// without a name), animated when the time is above 0 and a changed name is
// animatable. S_FALSE when the attribute already has the text.
HRESULT ElementChange(CoElement* element, const OLECHAR* name, const OLECHAR* text, double changeTime, double delay,
                      double* duration = nullptr);

}  // namespace KScenes
