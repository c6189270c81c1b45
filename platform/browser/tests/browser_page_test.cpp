#include <gtest/gtest.h>
#include "browser/browser.h"
TEST(Page, Placeholder) {}
