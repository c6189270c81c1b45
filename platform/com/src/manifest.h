// Application manifests: the classes an activation context provides.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <objbase.h>

namespace caldre::com::detail {

struct ManifestClass {
  CLSID clsid{};
  std::u16string description;
  std::u16string threadingModel;  // "Apartment", "Free", "Both", "Neutral" or empty
  std::u16string progid;
  std::u16string fileName;    // as the manifest writes it
  std::u16string modulePath;  // resolved against the manifest's folder
};

struct ManifestInterface {
  IID iid{};
  std::u16string name;
  CLSID proxyStubClsid{};
  bool hasProxyStub = false;
};

struct Manifest {
  std::u16string path;
  std::u16string assemblyName;
  std::vector<ManifestClass> classes;
  std::vector<ManifestInterface> interfaces;

  const ManifestClass* FindClass(REFCLSID clsid) const;
  // Program identifiers compare without regard to letter case.
  const ManifestClass* FindProgId(std::u16string_view progid) const;
};

// Reads and checks a manifest. Returns 0 or a Win32 error: the file's open
// error (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ...) or
// ERROR_SXS_MANIFEST_PARSE_ERROR with *diagnostic = "<file>:<line>: <reason>".
// Relative module file names resolve against baseDir, or the manifest's own
// folder when baseDir is empty.
DWORD LoadManifest(const std::u16string& path, const std::u16string& baseDir,
                   std::shared_ptr<const Manifest>* out, std::string* diagnostic);

// Checks manifest text (used by LoadManifest and by tests).
DWORD ParseManifest(std::string_view bytes, const std::u16string& path, const std::u16string& baseDir,
                    std::shared_ptr<const Manifest>* out, std::string* diagnostic);

// The manifest of the activation context in effect on this thread: the top
// of its activation stack, else the process default (null when none).
std::shared_ptr<const Manifest> EffectiveManifest();

// Paths: '\' and '/' both separate; new paths use '/'.
std::u16string NormalizeSeparators(std::u16string path);

}  // namespace caldre::com::detail
