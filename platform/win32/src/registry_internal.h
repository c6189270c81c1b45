// Internal: registry hooks for tests and diagnostics.
#pragma once

#include <cstddef>
#include <string>

namespace caldre::win32::registry {

// Forgets the open hive databases, so that the next call opens them again
// from CALDRE_REGISTRY_DIR as it is then, waiting at most `busyTimeoutMs`
// for another connection's write lock. Open key handles keep working on the
// databases they were opened on.
void ResetHivesForTesting(int busyTimeoutMs);

// The folder the hive databases are kept in (created when missing).
std::string RegistryDir();

// Number of open key handles.
size_t OpenKeyCount();

}  // namespace caldre::win32::registry
