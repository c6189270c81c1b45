// What the renderer needs of the GL platform beyond WGL: loading the
// OpenGL entry points through GLEW, and the reasons for a missing display.
#pragma once

#include <string>

namespace caldre::gl {

// Loads GLEW's entry points with the calling thread's current context (once
// per process: every context lives on the one display, with one driver).
// GLEW is built for GLX: its glewInit loads the OpenGL entry points and then
// answers 4 (no GLX display) because there is no X display; that answer is
// the expected one here. Returns 0 when the entry points are loaded, else
// GLEW's error (1 without a current context).
unsigned EntryPointsLoad();

// Why there is no EGL display ("" while there is one or before the first
// attempt); for traces.
std::string DisplayFailureText();

// A short text naming the display's platform and driver, and the current
// context's renderer and version when one is current ("" otherwise); for
// traces and benchmark reports.
std::string RendererText();

}  // namespace caldre::gl
