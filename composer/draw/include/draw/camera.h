// The camera of a scene's 3D layer: the child "camera" of "scene_3d"
// turned into the view transformation, recomputed every frame from the
// camera's current attribute values (camera moves are timed changes of
// them). With the default camera and the layer moved back by the view
// distance, the layer's z = 0 plane shows exactly where the flat passes
// show theirs.
#pragma once

#include <scenes/element.h>

namespace draw {

struct CameraValues {
  double cx = 0, cy = 0, cz = 0;  // look-at point: frame widths, frame heights, units behind the layer plane
  double distance = 0;            // extra eye distance
  double vert = 0, horz = 0;      // elevation and azimuth of the eye, degrees
  double rotate = 0;              // roll about the view axis, degrees
  double zoom = 1;                // picture scale, used when above 0
  double focus = 10;              // "focus_distance": the aimed point beyond the look-at point
};

// The camera's values at scene time t (wraps: look-at and focus +-2,
// angles [0, 360)).
CameraValues CameraValuesAt(KScenes::CoElement* camera, double t);

// The view distance of a perspective: 1 / tan(angle / 2), the angle at
// least 0.01 degree.
double ViewDistance(double fovDegrees);

// The matrix (column-major, as glMultMatrixd takes it) that CameraApply
// multiplies into the model-view: the roll about z, the zoom, then the
// look-at from the eye towards the aimed point. The up vector is
// (-sin v sin h, cos v, -sin v cos h): perpendicular to the view axis, it is
// the picture's (0, cos v, 0) up to its length wherever cos v is not 0, and
// still a direction at "vert" 90 and 270.
void CameraMatrix(const CameraValues& camera, double viewDistance, double aspect, double out[16]);

// Multiplies the camera's view transformation into the current model-view
// matrix (draw thread). No camera: nothing.
void CameraApply(double t, KScenes::CoElement* camera, double viewDistance, double aspect);

// Whether the element is a view ("view" or "view.<kind>", any case).
bool ElementIsView(KScenes::CoElement* element);

// Applies a view to a scene over `time` seconds: each child of the view is
// a target state ("camera" children for "scene_3d::camera", others for the
// path in their "target_id") started as a timed change of its target; then
// each name=value pair of `parameters` changes the element its name names
// (its value), or the attribute after the last "::" of the element before
// it. HRESULT_FROM_WIN32(ERROR_INVALID_NAME) when the element is no view.
HRESULT ViewApply(KScenes::CoElement* view, KScenes::CoElement* scene, const OLECHAR* parameters, double time);

}  // namespace draw
