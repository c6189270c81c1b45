// Helpers of the simulated card tests: a rig loaded from text (a load
// error fails the test) and a channel configuration.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "simcard/rig.h"

namespace simcard {

inline std::unique_ptr<Rig> Load(const std::string& text) {
  std::string error;
  auto rig = Rig::LoadText(text, &error);
  EXPECT_TRUE(rig) << error;
  return rig;
}

// Four slots, two 24-bit audio channels; no ASan poisoning of returned
// buffers, since the faulty clients of the tests read them on purpose.
inline ChannelConfig Config(const Raster* r, Depth depth = Depth::Full) {
  ChannelConfig c;
  c.sanitizerPoison = false;
  c.raster = r;
  c.depth = depth;
  c.slots = 4;
  c.audioChannels = 2;
  return c;
}

}  // namespace simcard
