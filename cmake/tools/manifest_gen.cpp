// Writes an application manifest (the host's, or a test program's): one
// <file> entry per module named on the command line, with the classes that
// the module's object map serves.
//
//   caldre_manifest_gen <output file> <module file>...
//
// The classes are read from the module file's manifest section (caldrecom.h),
// which the object map's entries fill at compile time; the module is not
// loaded. Each module is named by its path relative to the manifest's
// folder. A module without a listed class, a class listed by two modules, or
// a module file that cannot be read fails the build.
#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <caldrecom.h>
#include <objbase.h>

namespace {

using caldre::com::ClassManifestEntry;

// Text for an attribute value.
std::string Escaped(const std::string& utf8) {
  std::string r;
  for (const char c : utf8) {
    if (c == '&') r += "&amp;";
    else if (c == '<') r += "&lt;";
    else if (c == '>') r += "&gt;";
    else if (c == '"') r += "&quot;";
    else r.push_back(c);
  }
  return r;
}

std::string Escaped(const char16_t* text) { return Escaped(caldre::com::Utf16ToUtf8(text)); }

std::string GuidText(const GUID& guid) { return caldre::com::Utf16ToUtf8(caldre::com::GuidToString(guid)); }

// The bytes of the named section of a 64-bit little-endian ELF file; false
// when the file cannot be read or is no such file (a missing section gives
// an empty result).
bool SectionRead(const std::string& path, const char* name, std::vector<char>* out, std::string* error) {
  // One read of the whole file: modules of the sanitizer builds reach
  // hundreds of megabytes, which a character-by-character read under the
  // sanitizers' instrumentation takes minutes to walk.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  if (size < 0) {
    *error = "cannot be read";
    return false;
  }
  std::vector<char> file(static_cast<size_t>(size));
  in.seekg(0);
  if (size > 0 && !in.read(file.data(), size)) {
    *error = "cannot be read";
    return false;
  }
  Elf64_Ehdr header;
  if (file.size() < sizeof header) {
    *error = "is no ELF file";
    return false;
  }
  std::memcpy(&header, file.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr)) {
    *error = "is no 64-bit little-endian ELF file";
    return false;
  }
  auto sectionAt = [&](size_t index, Elf64_Shdr* s) {
    const uint64_t at = header.e_shoff + index * sizeof(Elf64_Shdr);
    if (at > file.size() || file.size() - at < sizeof(Elf64_Shdr)) return false;
    std::memcpy(s, file.data() + at, sizeof *s);
    return s->sh_type == SHT_NOBITS || (s->sh_offset <= file.size() && file.size() - s->sh_offset >= s->sh_size);
  };
  Elf64_Shdr names;
  if (header.e_shstrndx >= header.e_shnum || !sectionAt(header.e_shstrndx, &names)) {
    *error = "has no section names";
    return false;
  }
  out->clear();
  for (size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr s;
    if (!sectionAt(i, &s) || s.sh_name >= names.sh_size) {
      *error = "has a damaged section table";
      return false;
    }
    const char* sectionName = file.data() + names.sh_offset + s.sh_name;
    if (strnlen(sectionName, names.sh_size - s.sh_name) == std::strlen(name) && std::strcmp(sectionName, name) == 0) {
      if (s.sh_type == SHT_NOBITS) return true;
      out->assign(file.data() + s.sh_offset, file.data() + s.sh_offset + s.sh_size);
      return true;
    }
  }
  return true;
}

// The entries of a manifest section in the order of their object map (gaps
// of zeros between entries are skipped).
bool EntriesRead(const std::vector<char>& section, std::vector<ClassManifestEntry>* out, std::string* error) {
  size_t at = 0;
  while (at + sizeof(uint32_t) <= section.size()) {
    uint32_t magic;
    std::memcpy(&magic, section.data() + at, sizeof magic);
    if (magic == 0) {
      at += alignof(ClassManifestEntry);
      continue;
    }
    if (magic != ClassManifestEntry::kMagic || section.size() - at < sizeof(ClassManifestEntry)) {
      *error = "has a manifest section of another layout";
      return false;
    }
    ClassManifestEntry entry;
    std::memcpy(&entry, section.data() + at, sizeof entry);
    entry.description[std::size(entry.description) - 1] = 0;
    entry.progId[std::size(entry.progId) - 1] = 0;
    entry.threadingModel[std::size(entry.threadingModel) - 1] = 0;
    out->push_back(entry);
    at += sizeof entry;
  }
  std::stable_sort(out->begin(), out->end(),
                   [](const ClassManifestEntry& a, const ClassManifestEntry& b) { return a.order < b.order; });
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <output> <module file>...\n", argv[0]);
    return 2;
  }
  const std::filesystem::path output = std::filesystem::absolute(argv[1]);
  const std::string program = Escaped(output.stem().string());
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<!-- Generated at build time from the object maps of the modules. -->\n"
      "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
      "  <assemblyIdentity name=\"" + program + "\" version=\"1.0.0.0\" type=\"win32\"/>\n";
  std::vector<GUID> listed;
  for (int i = 2; i < argc; ++i) {
    const std::string module = argv[i];
    std::vector<char> section;
    std::vector<ClassManifestEntry> entries;
    std::string error;
    if (!SectionRead(module, CALDRE_CLASS_MANIFEST_SECTION, &section, &error) ||
        !EntriesRead(section, &entries, &error)) {
      std::fprintf(stderr, "manifest: %s %s\n", module.c_str(), error.c_str());
      return 1;
    }
    std::string classes;
    for (const ClassManifestEntry& e : entries) {
      if (!(e.flags & ClassManifestEntry::kListed)) continue;
      for (const GUID& before : listed) {
        if (IsEqualGUID(before, e.clsid)) {
          std::fprintf(stderr, "manifest: the class %s of %s is served by another module too\n",
                       GuidText(e.clsid).c_str(), module.c_str());
          return 1;
        }
      }
      listed.push_back(e.clsid);
      classes += "    <comClass clsid=\"" + GuidText(e.clsid) + "\" description=\"" + Escaped(e.description) +
                 "\" threadingModel=\"" + Escaped(e.threadingModel) + "\"";
      if (e.progId[0]) classes += " progid=\"" + Escaped(e.progId) + "\"";
      classes += "/>\n";
    }
    if (classes.empty()) {
      std::fprintf(stderr, "manifest: the object map of %s lists no class\n", module.c_str());
      return 1;
    }
    const std::string name =
        std::filesystem::absolute(module).lexically_relative(output.parent_path()).generic_string();
    xml += "  <file name=\"" + Escaped(name) + "\">\n" + classes + "  </file>\n";
  }
  xml += "</assembly>\n";
  const std::string out = output.string();
  const std::string tmp = out + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return 1;
  const bool ok = std::fwrite(xml.data(), 1, xml.size(), f) == xml.size();
  if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), out.c_str()) != 0) return 1;
  return 0;
}
