// The process's rig.
#include "simcard/process.h"

#include <windows.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace simcard {

namespace {

struct ProcessRigState {
  std::mutex lock;
  bool loaded = false;  // the environment was read (or a rig installed)
  std::shared_ptr<Rig> rig;
};

ProcessRigState& State() {
  static ProcessRigState* state = new ProcessRigState();  // never destroyed: facades may ask at exit
  return *state;
}

}  // namespace

std::shared_ptr<Rig> ProcessRig() {
  ProcessRigState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.loaded) {
    s.loaded = true;
    const char* path = std::getenv("CALDRE_SIMCARD_RIG");
    if (path && *path) {
      std::string error;
      s.rig = std::shared_ptr<Rig>(Rig::LoadFile(path, &error).release());
      if (!s.rig) OutputDebugStringA(("simcard: CALDRE_SIMCARD_RIG \"" + std::string(path) + "\": " + error).c_str());
    }
  }
  return s.rig;
}

void ProcessRigSet(std::shared_ptr<Rig> rig) {
  ProcessRigState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  s.loaded = true;
  s.rig = std::move(rig);
}

}  // namespace simcard
