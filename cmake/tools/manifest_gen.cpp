// Writes the host's manifest: one <file> entry per module named on the
// command line, with the classes that the type library binds to it.
//
//   caldre_manifest_gen <output file> <module name>...
#include <cstdio>
#include <string>

#include <typelib/classes.h>

namespace {

std::string Narrow(const char16_t* s) {
  std::string r;
  for (; s && *s; ++s) {
    const char16_t c = *s;
    if (c == u'&') r += "&amp;";
    else if (c == u'<') r += "&lt;";
    else if (c == u'>') r += "&gt;";
    else if (c == u'"') r += "&quot;";
    else r.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return r;
}

std::string GuidText(const GUID& g) {
  char b[40];
  std::snprintf(b, sizeof b, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <output> <module>...\n", argv[0]);
    return 2;
  }
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<!-- Generated at build time from the type library's class bindings. -->\n"
      "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
      "  <assemblyIdentity name=\"CaldreVideoEngine\" version=\"1.0.0.0\" type=\"win32\"/>\n";
  for (int i = 2; i < argc; ++i) {
    const std::string module = argv[i];
    std::string classes;
    for (const KClassBinding& b : kClassBindings) {
      if (Narrow(b.module) != module) continue;
      classes += "    <comClass clsid=\"" + GuidText(*b.clsid) + "\" description=\"" + Narrow(b.description) +
                 "\" threadingModel=\"" + Narrow(b.threadingModel) + "\"";
      if (b.progId) classes += " progid=\"" + Narrow(b.progId) + "\"";
      classes += "/>\n";
    }
    if (classes.empty()) {
      std::fprintf(stderr, "manifest: no class of the type library lives in %s\n", module.c_str());
      return 1;
    }
    xml += "  <file name=\"libs/" + module + ".so\">\n" + classes + "  </file>\n";
  }
  xml += "</assembly>\n";
  const std::string out = argv[1];
  const std::string tmp = out + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return 1;
  const bool ok = std::fwrite(xml.data(), 1, xml.size(), f) == xml.size();
  if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), out.c_str()) != 0) return 1;
  return 0;
}
