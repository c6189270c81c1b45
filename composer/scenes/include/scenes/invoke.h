// The command entry of scene elements: a "view" element plays itself, or a
// sequence of views, on its scene; any other element knows "select", which
// animates it to its "on_select" values and back, one selected element per
// scene unless a client asks for several.
//
// A scene root keeps its view queue (SceneInvokeState, the named object
// "_view_invoke_"): a view invoke fills it under the state's lock and plays
// the first view; the drawing plays the next one each time the changes of
// the one before have ended (ViewInvokeNext). The views themselves are
// applied by ViewApply, the scene drawing's step.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include <runtime/synchro.h>

#include "scenes/element.h"

namespace KScenes {

// The view sequence of one scene. The lock is re-entrant: ViewInvokeNext
// called from inside a view invoke takes it again on the same thread.
struct SceneInvokeState {
  CAutoCritSec lock;
  std::deque<std::u16string> queue;  // "view::<id>" paths below the scene root
  double stepTime = 0;
  std::u16string param;
};

// The scene root's state, made when missing (empty for a null root).
std::shared_ptr<SceneInvokeState> SceneInvokeStateGet(CoElement* sceneRoot);
// The nearest ancestor of type "m_scene" (the element itself excluded).
ElementPtr SceneRootOf(CoElement* element);

// Pops entries from the front of the scene's queue until one names an
// element below the scene root and applies that view with the stored
// parameter and step time. S_FALSE when the queue ran empty.
HRESULT ViewInvokeNext(CoElement* sceneRoot);

// Applies one view: its settings become timed changes of their targets over
// `time`, through the step the scene drawing installs (ViewApplierSet);
// E_NOTIMPL while none is installed.
HRESULT ViewApply(CoElement* view, CoElement* sceneRoot, const OLECHAR* param, double time);

// The scene drawing's view step. The drawing library sits above the scenes,
// so it is handed down: the composer installs it at construction (the same
// function every time; a null one uninstalls).
using ViewApplyFn = HRESULT (*)(CoElement* view, CoElement* sceneRoot, const OLECHAR* param, double time);
void ViewApplierSet(ViewApplyFn apply);

// ElementInvoke's two commands (the element's IKElement calls these).
HRESULT ElementViewInvoke(CoElement* view, const OLECHAR* param, double time);
// `param`: null or empty toggles; a boolean text selects or deselects; an
// attribute list reads "select" (absent: toggle) and "multiple_select"
// (default false: the other selected elements of the scene are deselected).
HRESULT ElementSelect(CoElement* element, const OLECHAR* param, double time);

}  // namespace KScenes
