// The background pass's test picture.
#include "mix/testpicture.h"

#include <GL/glew.h>

#include <atomic>

namespace mix {

namespace {
std::atomic<int64_t> g_draws{0};
}

FlatDrawScope::FlatDrawScope() {
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
  glPushAttrib(GL_ENABLE_BIT | GL_CURRENT_BIT | GL_COLOR_BUFFER_BIT);
  glDisable(GL_TEXTURE_2D);
  glDisable(GL_LIGHTING);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glDisable(GL_BLEND);
}

FlatDrawScope::~FlatDrawScope() {
  glPopAttrib();
  glPopMatrix();
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
}

void TestPictureDraw() {
  const double angle = static_cast<double>(g_draws.fetch_add(1) % 120) * 3.0;
  FlatDrawScope flat;
  glShadeModel(GL_SMOOTH);
  glBegin(GL_QUADS);
  glColor4f(1, 0, 0, 1);
  glVertex2f(-1, -1);
  glColor4f(0, 1, 0, 1);
  glVertex2f(-1, 1);
  glColor4f(1, 1, 0, 1);
  glVertex2f(1, 1);
  glColor4f(0, 0, 1, 1);
  glVertex2f(1, -1);
  glEnd();
  glRotated(angle, 0, 1, 0);
  glBegin(GL_TRIANGLES);
  glColor4f(1, 0, 0, 1);
  glVertex2f(0, 0.5f);
  glColor4f(0, 1, 0, 1);
  glVertex2f(0.5f, -0.5f);
  glColor4f(0, 0, 1, 1);
  glVertex2f(-0.5f, -0.5f);
  glEnd();
}

}  // namespace mix
