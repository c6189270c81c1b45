// "stop_changes": every running timed change of the active scene stops
// where it is. Numbers keep their current value, colours their blended
// colour, texts (and anything else that does not blend) their target;
// "show" is left to end normally.
#pragma once

#include <scenes/element.h>

namespace mix {

// Stops the changes below the scene (depth first) at scene time t (the
// step just drawn); the number of elements whose change was stopped.
int TimedChangesStop(KScenes::CoElement* scene, double t);

}  // namespace mix
