#include "framework_binding.h"

#include <cstdio>

#include <typelib/classes.h>

#include "logger.h"

namespace caldre::host {

std::string HResultMessage(HRESULT hr) {
  switch (static_cast<uint32_t>(hr)) {
    case 0x80040154u: return "Class not registered";
    case 0x80080001u: return "Attempt to create a class object failed";
    case 0x800401F0u: return "CoInitialize has not been called";
    case 0x80004002u: return "No such interface supported";
    case 0x80004005u: return "Unspecified error";
    case 0x80070057u: return "The parameter is incorrect";
    case 0x8007000Eu: return "Not enough memory resources are available to complete this operation";
    case 0x80004001u: return "Not implemented";
    case 0x8000FFFFu: return "Catastrophic failure";
    default: break;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "Error 0x%08X", static_cast<uint32_t>(hr));
  return buf;
}

std::string GuidText(const GUID& g) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::string CreationErrorText(HRESULT hr, const CLSID& classId) {
  return HResultMessage(hr) + ", ClassID: " + GuidText(classId);
}

void CheckResult(HRESULT hr, const std::string& operation) {
  if (!FAILED(hr)) return;
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<uint32_t>(hr));
  throw EngineError(operation + " failed: " + HResultMessage(hr) + " (" + code + ")");
}

FrameworkBinding DefaultFrameworkBinding() {
  // The activation layer (manifest and registry lookup of class identifiers)
  // and the runtime module are not part of this build yet: creation answers
  // "class not registered", which the command handler turns into its error reply.
  FrameworkBinding b;
  b.createFactory = []() -> std::unique_ptr<FrameworkFactory> {
    throw EngineError(CreationErrorText(REGDB_E_CLASSNOTREG, CLSID_KXFactory));
  };
  b.createScratchPlaylist = []() -> std::unique_ptr<ScratchPlaylist> {
    throw EngineError(CreationErrorText(REGDB_E_CLASSNOTREG, CLSID_KPlaylist));
  };
  return b;
}

}  // namespace caldre::host
