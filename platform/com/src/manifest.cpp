// Application manifests. The format is described in docs/com.md:
//
//   <assembly manifestVersion="1.0">
//     <assemblyIdentity name="CaldreVideoEngine" version="1.0.0.0"/>
//     <file name="libs/Korvane.Composer.x64.so">
//       <comClass clsid="{...}" description="..." threadingModel="Free" progid="..."/>
//     </file>
//     <comInterfaceExternalProxyStub name="IKEvents" iid="{...}" proxyStubClsid32="{...}"/>
//   </assembly>
//
// Elements are matched by their local names (a namespace prefix is ignored);
// elements this layer does not use are skipped.
#include "manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <windows.h>

#include "internal.h"
#include "xml.h"

namespace caldre::com::detail {

namespace {

constexpr size_t kMaxManifestBytes = 16u << 20;

struct Checker {
  std::string* diagnostic;
  std::string path8;

  DWORD Fail(int line, const std::string& message) {
    *diagnostic = path8 + ":" + std::to_string(line) + ": " + message;
    return ERROR_SXS_MANIFEST_PARSE_ERROR;
  }
};

std::string Quote(std::u16string_view s) { return "\"" + Utf16ToUtf8(s) + "\""; }

const std::u16string* Attr(const xml::Element& e, std::u16string_view name) {
  const xml::Attribute* a = e.Find(name);
  return a ? &a->value : nullptr;
}

std::u16string Join(const std::u16string& dir, const std::u16string& name) {
  if (!name.empty() && name[0] == u'/') return name;
  if (dir.empty()) return name;
  if (dir.back() == u'/') return dir + name;
  return dir + u"/" + name;
}

std::u16string FolderOf(const std::u16string& path) {
  size_t slash = path.rfind(u'/');
  if (slash == std::u16string::npos) return u".";
  if (slash == 0) return u"/";
  return path.substr(0, slash);
}

}  // namespace

std::u16string NormalizeSeparators(std::u16string path) {
  for (char16_t& c : path)
    if (c == u'\\') c = u'/';
  return path;
}

const ManifestClass* Manifest::FindClass(REFCLSID clsid) const {
  for (const ManifestClass& c : classes)
    if (IsEqualGUID(c.clsid, clsid)) return &c;
  return nullptr;
}

const ManifestClass* Manifest::FindProgId(std::u16string_view progid) const {
  for (const ManifestClass& c : classes)
    if (!c.progid.empty() && EqualsNoCase(c.progid, progid)) return &c;
  return nullptr;
}

DWORD ParseManifest(std::string_view bytes, const std::u16string& path, const std::u16string& baseDir,
                    std::shared_ptr<const Manifest>* out, std::string* diagnostic) {
  Checker check{diagnostic, Utf16ToUtf8(path)};
  diagnostic->clear();
  xml::Element root;
  xml::ParseError perr;
  if (!xml::Parse(bytes, &root, &perr)) return check.Fail(perr.line, perr.message);
  if (root.LocalName() != u"assembly") return check.Fail(root.line, "the root element must be <assembly>");

  auto m = std::make_shared<Manifest>();
  m->path = path;
  const std::u16string base = baseDir.empty() ? FolderOf(path) : NormalizeSeparators(baseDir);

  auto readGuid = [&](const xml::Element& e, std::u16string_view attr, bool required, GUID* g,
                      bool* present) -> DWORD {
    const std::u16string* text = Attr(e, attr);
    if (present) *present = text != nullptr;
    if (!text) {
      if (!required) return 0;
      return check.Fail(e.line, "<" + Utf16ToUtf8(e.LocalName()) + "> needs the attribute " +
                                    Utf16ToUtf8(attr));
    }
    if (!ParseGuid(*text, g))
      return check.Fail(e.line, Utf16ToUtf8(attr) + " " + Quote(*text) +
                                    " is not an identifier of the form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}");
    return 0;
  };

  for (const xml::Element& child : root.children) {
    const std::u16string_view kind = child.LocalName();
    if (kind == u"assemblyIdentity") {
      if (const std::u16string* n = Attr(child, u"name")) m->assemblyName = *n;
    } else if (kind == u"file") {
      const std::u16string* name = Attr(child, u"name");
      if (!name || name->empty()) return check.Fail(child.line, "<file> needs a name");
      const std::u16string fileName = NormalizeSeparators(*name);
      for (const xml::Element& item : child.children) {
        const std::u16string_view itemKind = item.LocalName();
        if (itemKind == u"comClass") {
          ManifestClass c;
          if (DWORD err = readGuid(item, u"clsid", true, &c.clsid, nullptr)) return err;
          if (const std::u16string* d = Attr(item, u"description")) c.description = *d;
          if (const std::u16string* p = Attr(item, u"progid")) c.progid = *p;
          if (const std::u16string* tm = Attr(item, u"threadingModel")) {
            static const char16_t* const kModels[] = {u"Apartment", u"Free", u"Both", u"Neutral"};
            for (const char16_t* model : kModels)
              if (EqualsNoCase(*tm, model)) c.threadingModel = model;
            if (c.threadingModel.empty())
              return check.Fail(item.line, "threadingModel " + Quote(*tm) + " is not Apartment, Free, Both or Neutral");
          }
          if (m->FindClass(c.clsid))
            return check.Fail(item.line, "the class " + Utf16ToUtf8(GuidToString(c.clsid)) + " is listed twice");
          if (!c.progid.empty() && m->FindProgId(c.progid))
            return check.Fail(item.line, "the program identifier " + Quote(c.progid) + " is listed twice");
          if (c.progid.find(u'\\') != std::u16string::npos)
            return check.Fail(item.line, "the program identifier " + Quote(c.progid) + " contains '\\'");
          c.fileName = fileName;
          c.modulePath = Join(base, fileName);
          m->classes.push_back(std::move(c));
        } else if (itemKind == u"typelib") {
          GUID tlb;
          bool present;
          if (DWORD err = readGuid(item, u"tlbid", true, &tlb, &present)) return err;
        } else if (itemKind == u"comInterfaceProxyStub") {
          ManifestInterface itf;
          if (DWORD err = readGuid(item, u"iid", true, &itf.iid, nullptr)) return err;
          if (const std::u16string* n = Attr(item, u"name")) itf.name = *n;
          if (DWORD err = readGuid(item, u"proxyStubClsid32", false, &itf.proxyStubClsid, &itf.hasProxyStub))
            return err;
          m->interfaces.push_back(std::move(itf));
        }
      }
    } else if (kind == u"comInterfaceExternalProxyStub") {
      ManifestInterface itf;
      if (DWORD err = readGuid(child, u"iid", true, &itf.iid, nullptr)) return err;
      if (const std::u16string* n = Attr(child, u"name")) itf.name = *n;
      if (DWORD err = readGuid(child, u"proxyStubClsid32", false, &itf.proxyStubClsid, &itf.hasProxyStub))
        return err;
      m->interfaces.push_back(std::move(itf));
    }
  }
  *out = std::move(m);
  return 0;
}

DWORD LoadManifest(const std::u16string& path, const std::u16string& baseDir,
                   std::shared_ptr<const Manifest>* out, std::string* diagnostic) {
  diagnostic->clear();
  std::u16string normalized = NormalizeSeparators(path);
  if (normalized.empty() || normalized[0] != u'/') {
    // A relative path counts from the current folder, as for any file.
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) normalized = Join(Utf8ToUtf16(cwd), normalized);
  }
  const std::string path8 = Utf16ToUtf8(normalized);
  int fd = ::open(path8.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return caldre::win32::Win32ErrorFromErrno(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ERROR_FILE_NOT_FOUND;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxManifestBytes) {
    ::close(fd);
    *diagnostic = path8 + ":1: the manifest is larger than 16 MiB";
    return ERROR_SXS_MANIFEST_PARSE_ERROR;
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return caldre::win32::Win32ErrorFromErrno(e);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > kMaxManifestBytes) {
      ::close(fd);
      *diagnostic = path8 + ":1: the manifest is larger than 16 MiB";
      return ERROR_SXS_MANIFEST_PARSE_ERROR;
    }
  }
  ::close(fd);
  return ParseManifest(bytes, normalized, baseDir, out, diagnostic);
}

}  // namespace caldre::com::detail
