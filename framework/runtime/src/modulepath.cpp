// Full paths of the running program and of the module that holds the runtime.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "pathcore.h"
#include "textutil.h"

namespace caldre::runtime::detail {

std::u16string ExecutablePathWide() {
  char buf[PATH_MAX + 1];
  const ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return std::u16string();
  return caldre::Utf8ToUtf16(std::string(buf, static_cast<size_t>(n)));
}

std::u16string ModulePathWide(const char* loaderName, const void* base) {
  // The loader names the program by its invocation text; a module's own
  // program headers at the address the kernel reported tell it apart.
  if (base) {
    const auto* header = static_cast<const ElfW(Ehdr)*>(base);
    if (reinterpret_cast<uintptr_t>(base) + header->e_phoff == getauxval(AT_PHDR)) return ExecutablePathWide();
  }
  if (!loaderName || !*loaderName) return ExecutablePathWide();
  if (loaderName[0] == '/') return caldre::Utf8ToUtf16(loaderName);
  char* full = realpath(loaderName, nullptr);
  if (!full) return caldre::Utf8ToUtf16(loaderName);
  std::u16string path = caldre::Utf8ToUtf16(full);
  std::free(full);
  return path;
}

}  // namespace caldre::runtime::detail
