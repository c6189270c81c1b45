#include "errors.h"

#include <cstdint>
#include <cstdio>

namespace caldre::host {

std::string HResultMessage(HRESULT hr) {
  // The system's texts, without the closing full stop.
  switch (static_cast<uint32_t>(hr)) {
    case 0x80040154u: return "Class not registered";
    case 0x80040150u: return "Could not read key from registry";
    case 0x80040152u: return "Could not find the key in the registry";
    case 0x80040153u: return "Invalid value for registry";
    case 0x80040110u: return "Class does not support aggregation (or class object is remote)";
    case 0x80040111u: return "ClassFactory cannot supply requested class";
    case 0x80080001u: return "Attempt to create a class object failed";
    case 0x800401F0u: return "CoInitialize has not been called";
    case 0x800401F3u: return "Invalid class string";
    case 0x800401F9u: return "Error in the DLL";
    case 0x800401FBu: return "Object is not registered";
    case 0x80004002u: return "No such interface supported";
    case 0x80004003u: return "Invalid pointer";
    case 0x80004004u: return "Operation aborted";
    case 0x80004005u: return "Unspecified error";
    case 0x80070002u: return "The system cannot find the file specified";
    case 0x80070003u: return "The system cannot find the path specified";
    case 0x80070005u: return "Access is denied";
    case 0x80070050u: return "The file exists";
    case 0x80070006u: return "The handle is invalid";
    case 0x80070057u: return "The parameter is incorrect";
    case 0x8007007Eu: return "The specified module could not be found";
    case 0x8007000Eu: return "Not enough memory resources are available to complete this operation";
    case 0x80004001u: return "Not implemented";
    case 0x8000FFFFu: return "Catastrophic failure";
    case 0x800710D2u: return "The library, drive, or media pool is empty";
    case 0x800706BEu: return "The remote procedure call failed";
    case 0x800706BAu: return "The RPC server is unavailable";
    // What the device, writer and preview modules answer for a name not
    // listed, no line chosen, a window not on the display, a format refused.
    case 0x80070490u: return "Element not found";
    case 0x800710DFu: return "The device is not ready for use";
    case 0x80070578u: return "Invalid window handle";
    case 0x8004022Au: return "The specified media type is not accepted";
    default: break;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "Error 0x%08X", static_cast<uint32_t>(hr));
  return buf;
}

void CheckResult(HRESULT hr, const std::string& operation) {
  if (!FAILED(hr)) return;
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<uint32_t>(hr));
  throw EngineError(operation + " failed: " + HResultMessage(hr) + " (" + code + ")");
}

}  // namespace caldre::host
