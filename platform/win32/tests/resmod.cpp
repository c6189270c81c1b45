// A loadable module that carries resources of its own (resource.cmake lists
// them); the resource tests load and unload it.
#include <windows.h>

extern "C" __attribute__((visibility("default"))) HMODULE CaldreResModSelf() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&CaldreResModSelf), &self);
  return self;
}
