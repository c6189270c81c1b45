// libFuzzer target of the character generator's readers of outside input.
// The first byte picks the reader and the load's parameters: the rest is a
// project file (loaded with and without clear, items and timelines chosen
// by the parameters) or a ticker description (its add). Nothing may crash
// or leak; a refused load changes nothing (the items and the timelines are
// as before); a project loaded with clear, loaded again with clear, leaves
// the same items. No frame is drawn and no picture is loaded here (there
// is no runtime module: a picture item is a refused item).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>

#include "chargen.h"

namespace {

using kvcg::CCoKVCharGen;

std::u16string Wide(const char* s) { return std::u16string(s, s + std::char_traits<char>::length(s)); }

// The identifiers in list order, and each named timeline's entry count.
std::vector<std::u16string> State(CCoKVCharGen* cg) {
  std::vector<std::u16string> state;
  LONG n = 0;
  cg->CGItemsCountGet(&n);
  for (LONG i = 0; i < n; ++i) {
    CComBSTR id;
    cg->CGItemIdentGet(i, &id);
    state.emplace_back(id.m_str ? std::u16string(id.m_str, id.Length()) : std::u16string());
  }
  for (const char* timeline : {"main", "", "t"}) {
    LONG count = 0;
    cg->ScheduleCountGet(CComBSTR(Wide(timeline).c_str()), &count);
    state.push_back(u"#" + std::u16string(1, static_cast<char16_t>(u'0' + count % 64)));
  }
  return state;
}

std::string ProjectPath() {
  static const std::string path = [] {
    char name[] = "/tmp/cg_project_fuzz_XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    return std::string(name);
  }();
  return path;
}

CCoKVCharGen* Make() {
  CComObject<CCoKVCharGen>* cg = nullptr;
  if (FAILED(CComObject<CCoKVCharGen>::CreateInstance(&cg)) || !cg) std::abort();
  cg->AddRef();
  // One item and one timeline already there, so that a refused load has
  // something to leave alone.
  CG_TEXT_PROPS text{};
  CComBSTR t(u"kept"), id(u"title");
  text.bsTextString = t;
  cg->CGTextItemAdd(&text, 1, 2, 0, 0, &id.m_str);
  const CG_SCHEDULE_TIMES times{0.5, 0.1, 1, 0.1, 1};
  cg->ScheduleItemAdd(CComBSTR(u"main"), id, nullptr, &times);
  return cg;
}

void Project(uint8_t mode, const uint8_t* data, size_t size) {
  const std::string path = ProjectPath();
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return;
  const bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
  ::close(fd);
  if (!written) return;
  static const char16_t* const params[] = {
      u"", u"<param load-items='true' load-schedule='false'/>", u"<param load-items='false' load-schedule='true'/>",
      u"<param load-compositions='true'/>"};
  const CComBSTR file(Wide(path.c_str()).c_str()), param(params[(mode >> 1) & 3]);
  const bool clear = mode & 1;
  CCoKVCharGen* cg = Make();
  const std::vector<std::u16string> before = State(cg);
  const HRESULT hr = cg->CGLoad(file, clear, param);
  if (FAILED(hr) && State(cg) != before) std::abort();  // a refused load changed something
  if (SUCCEEDED(hr) && clear) {
    const std::vector<std::u16string> once = State(cg);
    if (FAILED(cg->CGLoad(file, 1, param)) || State(cg) != once) std::abort();  // not the same project again
  }
  cg->ObjectClose();
  cg->Release();
}

void Ticker(const uint8_t* data, size_t size) {
  std::u16string text;
  for (size_t i = 0; i < size; ++i) text += static_cast<char16_t>(data[i]);
  CCoKVCharGen* cg = Make();
  CComBSTR id(u"");
  const std::vector<std::u16string> before = State(cg);
  const HRESULT hr = cg->CGTickerAdd(CComBSTR(static_cast<int>(text.size()), text.data()), 0, 0, 0, 0, 0, 0, &id.m_str);
  if (FAILED(hr) && State(cg) != before) std::abort();  // a refused ticker was added
  if (SUCCEEDED(hr)) {
    cg->CGTickerContentAdd(id, CComBSTR(static_cast<int>(text.size()), text.data()), CComBSTR(u"append"));
    CG_ITEM_INFO info{};
    CComBSTR content;
    cg->CGItemInfoGet(id, &content, &info);
  }
  cg->ObjectClose();
  cg->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  if (data[0] & 0x80) Ticker(data + 1, size - 1);
  else Project(data[0], data + 1, size - 1);
  return 0;
}
