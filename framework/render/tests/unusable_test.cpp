// Without usable GL the context reports what is missing: this program runs
// twice, once without an EGL vendor (no display at all) and once with the
// framebuffer-object extension hidden from the driver
// (CALDRE_TEST_UNUSABLE_GL names which).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "gl/glplatform.h"
#include "render/glcontext.h"

namespace {

TEST(UnusableGL, InitOnWindowFailsWithAClearResult) {
  const char* kind = std::getenv("CALDRE_TEST_UNUSABLE_GL");
  ASSERT_NE(kind, nullptr);
  GLPreviewContext context;
  const HRESULT hr = context.InitOnWindow(64, 64);
  EXPECT_FALSE(context.IsValid());
  if (std::string(kind) == "no-display") {
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE));
    EXPECT_FALSE(caldre::gl::DisplayFailureText().empty());
    EXPECT_EQ(context.WindowGet(), nullptr);  // the window was refused with its pixel format
  } else {
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
    EXPECT_NE(context.WindowGet(), nullptr);
    EXPECT_EQ(wglGetCurrentContext(), nullptr);  // the context was deleted again
  }
  EXPECT_EQ(context.InitOnWindow(64, 64), hr);  // and again, the same
}

}  // namespace
