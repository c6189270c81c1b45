#include "chargen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <utility>

#include <proptree/nodepath.h>
#include <proptree/persist.h>
#include <proptree/valueparse.h>
#include <proptree/xmltext.h>
#include <runtime/colors.h>
#include <runtime/runtimeobj.h>
#include <typelib/browser.h>
#include <video/imageload.h>
#include <video/rows.h>
#include <win32/text.h>

namespace kvcg {

namespace {

constexpr LONG kLeft = 1, kRight = 2, kTop = 4, kBottom = 8;

std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

BSTR Out(const std::u16string& s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }

bool Finite(double v) { return std::isfinite(v) && std::fabs(v) <= 1e7; }

// A picture file: a regular file (looked at without blocking, so a FIFO is
// refused at once) loaded by the runtime's picture loader, which keeps the
// size limits of picture decoding.
// S_OK for a regular file of at most `limit` bytes (0: any size), looked at
// without blocking, so a FIFO is refused at once.
HRESULT RegularFile(const std::u16string& path, off_t limit) {
  const std::string local = caldre::Utf16ToUtf8(path);
  if (local.empty() || local.find('\0') != std::string::npos) return E_INVALIDARG;
  const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  struct stat st{};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (limit == 0 || st.st_size <= limit);
  ::close(fd);
  return regular ? S_OK : E_INVALIDARG;
}

HRESULT LoadPicture(const std::u16string& path, IKXFrame** picture) {
  if (HRESULT hr = RegularFile(path, 0); FAILED(hr)) return hr;
  IKXFactory* factory = KXFactoryGet();
  if (!factory) return E_UNEXPECTED;
  return factory->KXFrameCreateFromFile(CComBSTR(static_cast<int>(path.size()), path.data()), picture, nullptr);
}

// A text's colour with its alpha (none: opaque).
uint32_t Opaque(uint32_t color) { return (color >> 24) ? color : color | 0xFF000000u; }

// A BGRA frame of w x h stored top-down and its pixels (w * 4 bytes a row,
// the top row first), cleared unless the caller writes every byte.
CComPtr<IKXFrame> BgraFrame(int w, int h, BYTE** bits, bool clear = true) {
  *bits = nullptr;
  IKXFactory* factory = KXFactoryGet();
  if (!factory || w <= 0 || h <= 0) return nullptr;
  K_AV_PROPS p{};
  p.vidProps.fccType = eKXCC_ARGB32;
  p.vidProps.nWidth = w;
  p.vidProps.nHeight = -h;
  CComPtr<IKXFrame> f;
  if (FAILED(factory->KXFrameCreateFromMem(&p, nullptr, 0, nullptr, &f, nullptr)) || !f) return nullptr;
  INT cb = 0;
  BYTE* v = nullptr;
  if (FAILED(f->KXVideoGetBytes(&cb, &v)) || !v || cb < static_cast<INT>(static_cast<int64_t>(w) * h * 4)) return nullptr;
  if (clear) std::memset(v, 0, static_cast<size_t>(w) * h * 4);
  *bits = v;
  return f;
}

// The widest line a ticker's content is drawn into.
constexpr int kTickerLineMax = 16384;

// The largest side a picture is scaled to.
constexpr int kScaledSideMax = 8192;

}  // namespace

HRESULT PictureItemLoad(CgItem* item) {
  CComPtr<IKXFrame> picture;
  if (HRESULT hr = LoadPicture(item->source, &picture.p); FAILED(hr)) return hr;
  if (!picture) return E_FAIL;
  K_AV_PROPS av{};
  INT samples = 0;
  if (FAILED(picture->KXAVPropsGet(&av, &samples))) return E_FAIL;
  // A file of several pictures animates: each of them with straight alpha,
  // shown for its own delay.
  std::vector<CComPtr<IKXFrame>> frames;
  std::vector<double> ends;
  video::ImageFrameList list;
  if (SUCCEEDED(video::LoadImageFrames(item->source.c_str(), nullptr, true, list, false)) && list.Count() > 1) {
    IKXFactory* factory = KXFactoryGet();
    for (int32_t i = 0; factory && i < list.Count(); ++i) {
      const video::ImageFrame& f = list.At(i);
      K_AV_PROPS p{};
      p.vidProps.fccType = eKXCC_ARGB32;
      p.vidProps.nWidth = f.layout.width;
      p.vidProps.nHeight = f.layout.height;
      p.vidProps.nRowBytes = f.layout.width * 4;
      CComPtr<IKXFrame> made;
      if (FAILED(factory->KXFrameCreateFromMem(&p, f.pixels.Data(), 0, nullptr, &made, nullptr)) || !made)
        return E_OUTOFMEMORY;
      frames.push_back(made);
      ends.push_back(static_cast<double>(f.start + (f.duration ? f.duration : 400000)) / 10000.0);
    }
  }
  item->picture = picture;
  item->frames = std::move(frames);
  item->frameEndMs = std::move(ends);
  item->animationMs = 0;
  item->scaled.clear();
  item->scaledW = item->scaledH = 0;
  item->width = av.vidProps.nWidth;
  item->height = std::abs(av.vidProps.nHeight);
  return S_OK;
}

HRESULT PicturesScale(const std::vector<CComPtr<IKXFrame>>& from, int w, int h, std::vector<CComPtr<IKXFrame>>* out) {
  out->clear();
  if (w <= 0 || h <= 0 || w > kScaledSideMax || h > kScaledSideMax) return E_INVALIDARG;
  std::vector<CComPtr<IKXFrame>> made;
  for (const CComPtr<IKXFrame>& f : from) {
    K_AV_PROPS target{};
    target.vidProps.fccType = eKXCC_ARGB32;
    target.vidProps.nWidth = w;
    target.vidProps.nHeight = -h;
    CComPtr<IKXFrame> scaled;
    if (HRESULT hr = f->KXConvert(&target, &scaled, nullptr, nullptr, nullptr); FAILED(hr)) return hr;
    if (!scaled) return E_FAIL;
    made.push_back(scaled);
  }
  *out = std::move(made);
  return S_OK;
}

size_t AnimationIndex(const std::vector<double>& endMs, double ms) {
  if (endMs.empty() || !(endMs.back() > 0)) return 0;
  const double at = std::fmod(std::max(0.0, ms), endMs.back());
  return static_cast<size_t>(std::upper_bound(endMs.begin(), endMs.end(), at) - endMs.begin()) % endMs.size();
}

void PagesClose(std::vector<CgItem>& gone) {
  for (CgItem& item : gone)
    if (CComQIPtr<IKXObject> page{item.page}) page->KXClose();
}

HRESULT TickerDescriptionRead(const std::u16string& description, TickerStrip* strip) {
  XMLParse::XMLNodePtr root(u"cg-item", nullptr, nullptr);
  if (!root || FAILED(XMLParse::NodeParseText(root.Get(), description.c_str())) ||
      root->NodeNameCopy() != u"cg-item")
    return E_INVALIDARG;
  TickerStrip read;
  const double speed = XMLParse::NodeAttributeDoubleGet(root.Get(), u"ticker::speed", 0);
  read.speed = std::isfinite(speed) ? std::clamp(speed, -1e4, 1e4) : 0;
  bool found = false;
  const std::u16string colors = XMLParse::NodeAttributeStringGet(root.Get(), u"graphics::color", u"", &found);
  if (found && !colors.empty()) ColorListParse(colors.c_str(), read.background);
  read.face = XMLParse::NodeAttributeStringGet(root.Get(), u"default-text::face", u"");
  read.face.erase(std::remove(read.face.begin(), read.face.end(), u'\''), read.face.end());
  const std::u16string color = XMLParse::NodeAttributeStringGet(root.Get(), u"default-text::color", u"");
  read.color = Opaque(ColorFromString(color.c_str(), 0xFFFFFFFFu));
  *strip = std::move(read);
  return S_OK;
}

ItemBox PlaceItem(double x, double y, double w, double h, LONG itemAnchor, LONG screenAnchor, double pw, double ph) {
  // The screen's anchor point, the offset measured inwards from its edge.
  const double sx = (screenAnchor & kLeft) ? x : (screenAnchor & kRight) ? pw - x : pw / 2 + x;
  const double sy = (screenAnchor & kTop) ? y : (screenAnchor & kBottom) ? ph - y : ph / 2 + y;
  // The item's own anchor point put there.
  const double left = (itemAnchor & kLeft) ? sx : (itemAnchor & kRight) ? sx - w : sx - w / 2;
  const double top = (itemAnchor & kTop) ? sy : (itemAnchor & kBottom) ? sy - h : sy - h / 2;
  return {left, top};
}

HRESULT CCoKVCharGen::FinalConstruct() {
  char16_t pid[24];
  const std::string digits = std::to_string(static_cast<long long>(::getpid()));
  size_t n = 0;
  for (char c : digits) pid[n++] = static_cast<char16_t>(c);
  pid[n] = 0;
  return PropsSet(CComBSTR(u"process-id"), CComBSTR(pid));
}

CgItem* CCoKVCharGen::Find(BSTR id) {
  const std::u16string wanted = Text(id);
  for (CgItem& item : m_items)
    if (item.id == wanted) return &item;
  return nullptr;
}

// A given identifier is kept (one already in use is refused), an empty one
// gets "item_<n>"; the identifier given is written back.
HRESULT CCoKVCharGen::Add(CgItem item, BSTR* id) {
  if (!id) return E_POINTER;
  std::lock_guard g(m_lock);
  if (m_closed) return E_UNEXPECTED;
  item.id = Text(*id);
  if (item.id.empty()) {
    do {
      const std::string made = "item_" + std::to_string(++m_made);
      item.id.assign(made.begin(), made.end());
    } while (Find(CComBSTR(static_cast<int>(item.id.size()), item.id.data())));
  } else if (Find(*id)) {
    return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  }
  BSTR given = Out(item.id);
  if (!given) return E_OUTOFMEMORY;
  m_items.push_back(std::move(item));
  SysFreeString(*id);
  *id = given;
  return S_OK;
}

STDMETHODIMP CCoKVCharGen::CGItemAdd(BSTR item, DOUBLE x, DOUBLE y, LONG, LONG, BSTR* id) {
  if (!id) return E_POINTER;
  if (!Finite(x) || !Finite(y)) return E_INVALIDARG;
  {
    std::lock_guard g(m_lock);
    if (m_closed) return E_UNEXPECTED;
  }
  const std::u16string source = Text(item);
  CgItem made;
  const bool page = source.size() > 5 && (source.rfind(u"http://", 0) == 0 || source.rfind(u"https://", 0) == 0 ||
                                          source.compare(source.size() - 5, 5, u".html") == 0);
  made.kind = page ? CgItem::Kind::kPage : CgItem::Kind::kPicture;
  made.source = source;
  if (page) {
    // An inner HTML overlay of its own, not announced as an object; the
    // address goes to it as it is (its safe forms decide what loads).
    CComPtr<IKXBrowser> browser;
    if (HRESULT hr = CoCreateInstance(CLSID_KXOverlayHTML, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IKXBrowser),
                                      reinterpret_cast<void**>(&browser));
        FAILED(hr) || !browser)
      return FAILED(hr) ? hr : E_NOINTERFACE;
    CComQIPtr<IKProps> props(browser);
    if (props) props->PropsSet(CComBSTR(u"register_object"), CComBSTR(u"false"));
    made.page = browser;
    if (HRESULT hr = browser->BrowserPageLoad(CComBSTR(static_cast<int>(source.size()), source.data())); FAILED(hr)) {
      std::vector<CgItem> gone(1, std::move(made));
      PagesClose(gone);
      return hr;
    }
  } else if (HRESULT hr = PictureItemLoad(&made); FAILED(hr)) {
    return hr;
  }
  made.x = x;
  made.y = y;
  const CComPtr<IUnknown> overlay = made.page;
  const HRESULT added = Add(std::move(made), id);
  if (FAILED(added) && overlay) {
    // Not kept: its overlay goes at once.
    CgItem lost;
    lost.page = overlay;
    std::vector<CgItem> gone(1, std::move(lost));
    PagesClose(gone);
  }
  return added;
}

STDMETHODIMP CCoKVCharGen::CGTextItemAdd(const CG_TEXT_PROPS* props, DOUBLE x, DOUBLE y, LONG, LONG, BSTR* id) {
  if (!props) return E_POINTER;
  if (!Finite(x) || !Finite(y)) return E_INVALIDARG;
  CgItem made;
  made.kind = CgItem::Kind::kText;
  made.text = Text(props->bsTextString);
  made.face = Text(props->bsFontFace);
  made.textType = props->eTextType;
  made.fontHeight = props->nFontHeight;
  made.textColor = props->nTextColor;
  made.outlineColor = props->nOutlineColor;
  made.flags = props->nDTFlags;
  made.outlineWidth = props->dblOutlineWidth;
  made.timeOffset = props->nTimeOffset;
  made.x = x;
  made.y = y;
  return Add(std::move(made), id);
}

STDMETHODIMP CCoKVCharGen::CGTickerAdd(BSTR description, DOUBLE x, DOUBLE y, DOUBLE w, DOUBLE h, LONG, LONG,
                                       BSTR* id) {
  if (!Finite(x) || !Finite(y) || !Finite(w) || !Finite(h)) return E_INVALIDARG;
  CgItem made;
  made.kind = CgItem::Kind::kTicker;
  made.source = Text(description);
  if (FAILED(TickerDescriptionRead(made.source, &made.ticker))) return E_INVALIDARG;
  // A strip along the bottom of the picture until it is placed otherwise.
  made.itemAnchor = made.screenAnchor = kLeft | kBottom;
  made.x = x;
  made.y = y;
  made.width = w;
  made.height = h;
  return Add(std::move(made), id);
}

// A ticker's content: "remove-all" replaces it, any other mode appends.
STDMETHODIMP CCoKVCharGen::CGTickerContentAdd(BSTR id, BSTR content, BSTR mode) {
  std::lock_guard g(m_lock);
  if (m_closed) return E_UNEXPECTED;
  CgItem* item = Find(id);
  if (!item) return E_INVALIDARG;
  if (item->kind != CgItem::Kind::kTicker) return E_NOTIMPL;
  if (Text(mode) == u"remove-all") {
    item->text.clear();
    item->ticker.travelled = 0;
  }
  item->text += Text(content);
  return S_OK;
}

STDMETHODIMP CCoKVCharGen::CGItemDelete(BSTR id, LONG) {
  const std::u16string wanted = Text(id);
  std::vector<CgItem> gone;
  {
    std::lock_guard g(m_lock);
    auto it = std::find_if(m_items.begin(), m_items.end(), [&](const CgItem& i) { return i.id == wanted; });
    if (it == m_items.end()) return E_INVALIDARG;
    gone.push_back(std::move(*it));
    m_items.erase(it);
  }
  PagesClose(gone);
  return S_OK;
}

STDMETHODIMP CCoKVCharGen::CGItemsCountGet(LONG* count) {
  if (!count) return E_POINTER;
  std::lock_guard g(m_lock);
  *count = static_cast<LONG>(m_items.size());
  return S_OK;
}

STDMETHODIMP CCoKVCharGen::CGItemIdentGet(LONG index, BSTR* id) {
  if (!id) return E_POINTER;
  *id = nullptr;
  std::lock_guard g(m_lock);
  if (index < 0 || index >= static_cast<LONG>(m_items.size())) return E_INVALIDARG;
  *id = Out(m_items[static_cast<size_t>(index)].id);
  return *id ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CCoKVCharGen::CGItemFind(BSTR id, LONG* index) {
  if (!index) return E_POINTER;
  std::lock_guard g(m_lock);
  *index = -1;
  const std::u16string wanted = Text(id);
  for (size_t i = 0; i < m_items.size(); ++i)
    if (m_items[i].id == wanted) {
      *index = static_cast<LONG>(i);
      return S_OK;
    }
  return S_FALSE;
}

STDMETHODIMP CCoKVCharGen::CGItemInfoGet(BSTR id, BSTR* text, CG_ITEM_INFO* info) {
  if (!info) return E_POINTER;
  if (text) *text = nullptr;
  std::lock_guard g(m_lock);
  CgItem* item = Find(id);
  if (!item) return E_INVALIDARG;
  *info = CG_ITEM_INFO{};
  info->nWidth = static_cast<LONG>(std::lround(item->width));
  info->nHeight = static_cast<LONG>(std::lround(item->height));
  info->bShown = item->shown ? 1 : 0;
  if (text) *text = Out(item->kind == CgItem::Kind::kText || item->kind == CgItem::Kind::kTicker ? item->text
                                                                                                : item->source);
  return S_OK;
}

// With the size flag at byte 72, the record's width and height become the
// item's size.
STDMETHODIMP CCoKVCharGen::CGItemInfoSet(BSTR id, const CG_ITEM_INFO* info, LONGLONG) {
  if (!info) return E_POINTER;
  if (info->bSizeChanged == 1 && (info->nWidth < 0 || info->nHeight < 0)) return E_INVALIDARG;
  const HRESULT hr = Change(id, [&](CgItem& item) {
    if (info->bSizeChanged != 1) return;
    item.width = info->nWidth;
    item.height = info->nHeight;
  });
  if (SUCCEEDED(hr) && info->bSizeChanged == 1) Rescale(id);
  return hr;
}

STDMETHODIMP CCoKVCharGen::CGItemPropGet(BSTR id, BSTR name, BSTR* value) {
  if (!value) return E_POINTER;
  *value = nullptr;
  std::lock_guard g(m_lock);
  CgItem* item = Find(id);
  if (!item) return E_INVALIDARG;
  auto it = item->props.find(Text(name));
  if (it == item->props.end()) return S_FALSE;
  *value = Out(it->second);
  return S_OK;
}

STDMETHODIMP CCoKVCharGen::CGItemPropSet(BSTR id, BSTR name, BSTR value, LONGLONG, LONG) {
  if (Text(name).empty()) return E_INVALIDARG;
  return Change(id, [&](CgItem& item) { item.props[Text(name)] = Text(value); });
}

STDMETHODIMP CCoKVCharGen::CGItemZOrderSet(BSTR id, LONG z) {
  return Change(id, [&](CgItem& item) { item.zOrder = z; });
}

namespace {

// Shows or hides an item, over a fade of `fadeMs` (above 0) on the frames
// that pass from now on; a hidden item stays drawn until its fade out ends.
void ShowItem(CgItem& item, bool wanted, double fadeMs) {
  item.fadeMs = 0;
  item.fadeDoneMs = 0;
  item.fadingOut = false;
  item.displayLeftMs = -1;
  if (fadeMs > 0 && wanted != item.shown) {
    item.fadeMs = fadeMs;
    item.fadingOut = !wanted;
  }
  if (wanted && !item.shown) item.ticker.travelled = 0;
  item.shown = wanted || item.fadingOut;
}

// Seconds as milliseconds on the frames' time line: 0 for what is no time
// (not finite, below 0), at most about a year.
double Ms(double seconds) { return std::isfinite(seconds) ? std::clamp(seconds, 0.0, 3.2e7) * 1000 : 0; }

bool TimesValid(const CG_SCHEDULE_TIMES& t) {
  return std::isfinite(t.dblScheduledTime) && std::isfinite(t.dblIntroTime) && std::isfinite(t.dblShowTime) &&
         std::isfinite(t.dblExitTime) && std::fabs(t.dblScheduledTime) <= 3.2e7;
}

}  // namespace

STDMETHODIMP CCoKVCharGen::CGItemShow(BSTR id, LONG show, LONG fade) {
  if (fade < -1) return E_INVALIDARG;
  return Change(id, [&](CgItem& item) { ShowItem(item, show != 0, fade); });
}

// Shown now with a ramp in (a ramp below 0, or -0: hidden with that ramp
// out); with a show time, its ramp out of `rampOut` begins once the ramp in
// and the show time have passed on the frames.
STDMETHODIMP CCoKVCharGen::CGItemDisplay(BSTR id, BSTR, DOUBLE ramp, DOUBLE showTime, DOUBLE rampOut) {
  if (!std::isfinite(ramp) || !std::isfinite(showTime) || !std::isfinite(rampOut)) return E_INVALIDARG;
  return Change(id, [&](CgItem& item) {
    const bool show = !std::signbit(ramp);
    ShowItem(item, show, Ms(std::fabs(ramp)));
    if (show && showTime > 0) {
      item.displayLeftMs = Ms(ramp) + Ms(showTime);
      item.displayOutMs = Ms(rampOut);
    }
  });
}

STDMETHODIMP CCoKVCharGen::CGItemPositionSet(BSTR id, DOUBLE x, DOUBLE y, LONG, LONG) {
  if (!Finite(x) || !Finite(y)) return E_INVALIDARG;
  return Change(id, [&](CgItem& item) {
    item.x = x;
    item.y = y;
  });
}

STDMETHODIMP CCoKVCharGen::CGItemAlphaSet(BSTR id, LONG alpha, LONG) {
  return Change(id, [&](CgItem& item) { item.alpha = std::clamp<LONG>(alpha, 0, 255); });
}

STDMETHODIMP CCoKVCharGen::CGItemSizeSet(BSTR id, DOUBLE w, DOUBLE h, LONG, LONG) {
  if (!Finite(w) || !Finite(h) || w < 0 || h < 0) return E_INVALIDARG;
  const HRESULT hr = Change(id, [&](CgItem& item) {
    item.width = w;
    item.height = h;
  });
  if (SUCCEEDED(hr)) Rescale(id);
  return hr;
}

namespace {

// The same pictures, one by one.
bool SamePictures(const std::vector<CComPtr<IKXFrame>>& a, const std::vector<CComPtr<IKXFrame>>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const CComPtr<IKXFrame>& x, const CComPtr<IKXFrame>& y) { return x.p == y.p; });
}

}  // namespace

void CCoKVCharGen::Rescale(BSTR id) {
  std::vector<CComPtr<IKXFrame>> from;
  int w = 0, h = 0;
  {
    std::lock_guard g(m_lock);
    CgItem* item = Find(id);
    if (!item || item->kind != CgItem::Kind::kPicture || !item->picture) return;
    w = static_cast<int>(std::lround(item->width));
    h = static_cast<int>(std::lround(item->height));
    K_AV_PROPS av{};
    INT samples = 0;
    item->picture->KXAVPropsGet(&av, &samples);
    if (w <= 0 || h <= 0 || (w == av.vidProps.nWidth && h == std::abs(av.vidProps.nHeight))) {
      item->scaled.clear();
      item->scaledW = item->scaledH = 0;
      return;
    }
    if (item->scaledW == w && item->scaledH == h && !item->scaled.empty()) return;
    from = item->frames.empty() ? std::vector<CComPtr<IKXFrame>>{item->picture} : item->frames;
  }
  std::vector<CComPtr<IKXFrame>> scaled;
  const HRESULT hr = PicturesScale(from, w, h, &scaled);
  std::lock_guard g(m_lock);
  CgItem* item = Find(id);
  // Kept only while the item still has those pictures and that size.
  if (!item || item->kind != CgItem::Kind::kPicture || std::lround(item->width) != w ||
      std::lround(item->height) != h || (item->frames.empty() ? item->picture.p != from[0].p : !SamePictures(item->frames, from)))
    return;
  item->scaled = SUCCEEDED(hr) ? std::move(scaled) : std::vector<CComPtr<IKXFrame>>{};
  item->scaledW = SUCCEEDED(hr) ? w : 0;
  item->scaledH = SUCCEEDED(hr) ? h : 0;
}

STDMETHODIMP CCoKVCharGen::CGItemBackgroundSet(BSTR id, LONG background, LONG) {
  return Change(id, [&](CgItem& item) { item.background = background; });
}

STDMETHODIMP CCoKVCharGen::CGItemAnchorSet(BSTR id, LONG itemAnchor, LONG screenAnchor) {
  return Change(id, [&](CgItem& item) {
    item.itemAnchor = itemAnchor;
    item.screenAnchor = screenAnchor;
  });
}

STDMETHODIMP CCoKVCharGen::CGItemAnchorGet(BSTR id, LONG* itemAnchor, LONG* screenAnchor) {
  if (!itemAnchor || !screenAnchor) return E_POINTER;
  std::lock_guard g(m_lock);
  CgItem* item = Find(id);
  if (!item) return E_INVALIDARG;
  *itemAnchor = item->itemAnchor;
  *screenAnchor = item->screenAnchor;
  return S_OK;
}

// Calls reach page items only, run as script of their page.
STDMETHODIMP CCoKVCharGen::CGItemFlashCall(BSTR id, BSTR call, BSTR* result) {
  if (result) *result = nullptr;
  CComPtr<IUnknown> page;
  {
    std::lock_guard g(m_lock);
    if (m_closed) return E_UNEXPECTED;
    CgItem* item = Find(id);
    if (!item) return E_INVALIDARG;
    if (item->kind != CgItem::Kind::kPage || !item->page) return E_NOTIMPL;
    page = item->page;
  }
  CComQIPtr<IKXBrowser> browser(page);
  if (!browser) return E_NOINTERFACE;
  return browser->BrowserJavascriptExecute(call);
}

STDMETHODIMP CCoKVCharGen::CGTextPropsSet(BSTR id, const CG_TEXT_PROPS* props, LONGLONG, LONG) {
  if (!props) return E_POINTER;
  std::lock_guard g(m_lock);
  if (m_closed) return E_UNEXPECTED;
  CgItem* item = Find(id);
  if (!item) return E_INVALIDARG;
  if (item->kind != CgItem::Kind::kText) return E_NOTIMPL;
  item->text = Text(props->bsTextString);
  item->face = Text(props->bsFontFace);
  item->textType = props->eTextType;
  item->fontHeight = props->nFontHeight;
  item->textColor = props->nTextColor;
  item->outlineColor = props->nOutlineColor;
  item->flags = props->nDTFlags;
  item->outlineWidth = props->dblOutlineWidth;
  item->timeOffset = props->nTimeOffset;
  return S_OK;
}

STDMETHODIMP CCoKVCharGen::CGTextPropsGet(BSTR id, CG_TEXT_PROPS* props) {
  if (!props) return E_POINTER;
  std::lock_guard g(m_lock);
  CgItem* item = Find(id);
  if (!item) return E_INVALIDARG;
  if (item->kind != CgItem::Kind::kText) return E_NOTIMPL;
  CG_TEXT_PROPS out{};
  out.bsTextString = Out(item->text);
  out.bsFontFace = Out(item->face);
  out.eTextType = item->textType;
  out.nFontHeight = item->fontHeight;
  out.nTextColor = item->textColor;
  out.nOutlineColor = item->outlineColor;
  out.nDTFlags = item->flags;
  out.dblOutlineWidth = item->outlineWidth;
  out.nTimeOffset = item->timeOffset;
  *props = out;
  return S_OK;
}

STDMETHODIMP CCoKVCharGen::CGItemMovementSet(BSTR id, const CG_MOVEMENT* movement) {
  if (!movement) return E_POINTER;
  if (!Finite(movement->dblSpeedX) || !Finite(movement->dblSpeedY)) return E_INVALIDARG;
  return Change(id, [&](CgItem& item) { item.movement = *movement; });
}

STDMETHODIMP CCoKVCharGen::CGItemRateSet(BSTR id, LONG useOriginal, DOUBLE rate) {
  if (!useOriginal && (!Finite(rate) || rate <= 0)) return E_INVALIDARG;
  return Change(id, [&](CgItem& item) {
    item.useOriginalRate = useOriginal != 0;
    if (!useOriginal) item.rate = rate;
  });
}

// --- timelines ------------------------------------------------------------

STDMETHODIMP CCoKVCharGen::ScheduleCountGet(BSTR timeline, LONG* count) {
  if (!count) return E_POINTER;
  std::lock_guard g(m_lock);
  auto it = m_schedules.find(Text(timeline));
  *count = it == m_schedules.end() ? 0 : static_cast<LONG>(it->second.size());
  return S_OK;
}

STDMETHODIMP CCoKVCharGen::ScheduleItemAdd(BSTR timeline, BSTR id, BSTR param, const CG_SCHEDULE_TIMES* times) {
  if (!times) return E_POINTER;
  if (!TimesValid(*times)) return E_INVALIDARG;
  std::lock_guard g(m_lock);
  if (m_closed) return E_UNEXPECTED;
  if (!Find(id)) return E_INVALIDARG;
  m_schedules[Text(timeline)].push_back({Text(id), Text(param), *times});
  return S_OK;
}

STDMETHODIMP CCoKVCharGen::ScheduleItemRemove(BSTR timeline, LONG index) {
  std::lock_guard g(m_lock);
  auto it = m_schedules.find(Text(timeline));
  if (it == m_schedules.end() || index < 0 || index >= static_cast<LONG>(it->second.size())) return E_INVALIDARG;
  it->second.erase(it->second.begin() + index);
  return S_OK;
}

void CCoKVCharGen::Perform(const std::u16string& id, const CG_SCHEDULE_TIMES& times) {
  CgItem* item = Find(CComBSTR(static_cast<int>(id.size()), id.data()));
  if (!item) return;
  if (times.nShowHide < 0) {
    ShowItem(*item, false, Ms(times.dblExitTime));
    return;
  }
  ShowItem(*item, true, Ms(times.dblIntroTime));
  if (times.dblShowTime > 0) {
    item->displayLeftMs = Ms(times.dblIntroTime) + Ms(times.dblShowTime);
    item->displayOutMs = Ms(times.dblExitTime);
  }
}

// Entries fire on the first frame whose time has reached their time in;
// a cycling timeline starts over once its clock reaches the cycle.
void CCoKVCharGen::ScheduleStep(double frameMs) {
  for (auto it = m_running.begin(); it != m_running.end();) {
    auto entries = m_schedules.find(it->first);
    Running& run = it->second;
    if (entries == m_schedules.end()) {
      it = m_running.erase(it);
      continue;
    }
    run.fired.resize(entries->second.size(), false);
    bool left = false;
    for (size_t i = 0; i < entries->second.size(); ++i) {
      const ScheduleEntry& e = entries->second[i];
      if (run.fired[i]) continue;
      if (run.clockMs >= e.times.dblScheduledTime * 1000) {
        run.fired[i] = true;
        Perform(e.item, e.times);
      } else {
        left = true;
      }
    }
    run.clockMs += frameMs;
    if (run.cycleMs > 0 && run.clockMs >= run.cycleMs) {
      run.clockMs = std::fmod(run.clockMs, run.cycleMs);
      run.fired.assign(run.fired.size(), false);
      left = true;
    }
    it = left || run.cycleMs > 0 ? std::next(it) : m_running.erase(it);
  }
  for (size_t i = 0; i < m_pending.size();) {
    if (m_pending[i].waitMs <= 0) {
      const Pending done = m_pending[i];
      m_pending.erase(m_pending.begin() + static_cast<std::ptrdiff_t>(i));
      Perform(done.item, done.times);
      continue;
    }
    m_pending[i++].waitMs -= frameMs;
  }
}

// The timeline's clock starts at `start` seconds (below 0: its entries wait
// that much longer), cycling every `cycle` seconds when above 0.
STDMETHODIMP CCoKVCharGen::ScheduleStart(BSTR timeline, DOUBLE start, DOUBLE cycle, LONG stopOthers) {
  if (!std::isfinite(start) || std::fabs(start) > 3.2e7 || !std::isfinite(cycle) || cycle < 0 || cycle > 3.2e7)
    return E_INVALIDARG;
  std::lock_guard g(m_lock);
  if (m_closed) return E_UNEXPECTED;
  const std::u16string name = Text(timeline);
  auto entries = m_schedules.find(name);
  if (entries == m_schedules.end() || entries->second.empty()) return E_INVALIDARG;
  if (stopOthers) m_running.clear();
  Running run;
  run.clockMs = start * 1000;
  run.cycleMs = cycle * 1000;
  run.fired.assign(entries->second.size(), false);
  m_running[name] = std::move(run);
  return S_OK;
}

// A single show or hide after the record's time in (an item not known now
// may be there by then: it is looked for when the time comes).
STDMETHODIMP CCoKVCharGen::ScheduleItemDisplay(BSTR id, LONG, BSTR, const CG_SCHEDULE_TIMES* times) {
  if (!times) return E_POINTER;
  if (!TimesValid(*times) || Text(id).empty()) return E_INVALIDARG;
  std::lock_guard g(m_lock);
  if (m_closed) return E_UNEXPECTED;
  if (m_pending.size() >= 4096) return E_OUTOFMEMORY;
  m_pending.push_back({Text(id), *times, Ms(times->dblScheduledTime)});
  return S_OK;
}

// --- projects -------------------------------------------------------------

namespace {

constexpr off_t kProjectBytesMax = 4 << 20;

double Number(CoXMLNode* node, const OLECHAR* name, double fallback) {
  const double v = XMLParse::NodeAttributeDoubleGet(node, name, fallback);
  return std::isfinite(v) ? v : fallback;
}

// One item of a project; false when it cannot be made.
bool ProjectItem(CoXMLNode* node, CgItem* made) {
  CgItem item;
  const std::u16string type = XMLParse::NodeAttributeStringGet(node, u"type", u"");
  item.id = XMLParse::NodeAttributeStringGet(node, u"id", u"");
  if (item.id.empty()) return false;
  item.x = Number(node, u"x", 0);
  item.y = Number(node, u"y", 0);
  item.width = Number(node, u"w", 0);
  item.height = Number(node, u"h", 0);
  if (!Finite(item.x) || !Finite(item.y) || !Finite(item.width) || !Finite(item.height) || item.width < 0 ||
      item.height < 0)
    return false;
  if (type == u"text") {
    item.kind = CgItem::Kind::kText;
    item.text = XMLParse::NodeAttributeStringGet(node, u"text", u"");
    item.face = XMLParse::NodeAttributeStringGet(node, u"face", u"");
    item.fontHeight = std::clamp(XMLParse::NodeAttributeIntGet(node, u"height", 0), 0, 1024);
    // The record's form: a number 0xAABBGGRR.
    item.textColor = static_cast<LONG>(XMLParse::NodeAttributeUIntGet(node, u"color", 0xFFFFFFFFu));
  } else if (type == u"picture") {
    item.kind = CgItem::Kind::kPicture;
    item.source = XMLParse::NodeAttributeStringGet(node, u"src", u"");
    const double w = item.width, h = item.height;
    if (FAILED(PictureItemLoad(&item))) return false;
    if (w > 0 && h > 0 && (w != item.width || h != item.height)) {
      // Scaled to the size the project gives.
      item.width = w;
      item.height = h;
      const int sw = static_cast<int>(std::lround(w)), sh = static_cast<int>(std::lround(h));
      const std::vector<CComPtr<IKXFrame>> from =
          item.frames.empty() ? std::vector<CComPtr<IKXFrame>>{item.picture} : item.frames;
      if (SUCCEEDED(PicturesScale(from, sw, sh, &item.scaled))) item.scaledW = sw, item.scaledH = sh;
    }
  } else if (type == u"ticker") {
    item.kind = CgItem::Kind::kTicker;
    item.itemAnchor = item.screenAnchor = kLeft | kBottom;
    const double speed = Number(node, u"speed", 0);
    item.ticker.speed = std::clamp(speed, -1e4, 1e4);
    const std::u16string colors = XMLParse::NodeAttributeStringGet(node, u"background", u"");
    if (!colors.empty()) ColorListParse(colors.c_str(), item.ticker.background);
    item.ticker.face = XMLParse::NodeAttributeStringGet(node, u"face", u"");
    item.ticker.face.erase(std::remove(item.ticker.face.begin(), item.ticker.face.end(), u'\''), item.ticker.face.end());
    item.ticker.color =
        Opaque(ColorFromString(XMLParse::NodeAttributeStringGet(node, u"color", u"").c_str(), 0xFFFFFFFFu));
    item.text = XMLParse::NodeAttributeStringGet(node, u"content", u"");
  } else {
    return false;
  }
  item.itemAnchor = XMLParse::NodeAttributeIntGet(node, u"item-anchor", item.itemAnchor);
  item.screenAnchor = XMLParse::NodeAttributeIntGet(node, u"screen-anchor", item.screenAnchor);
  item.alpha = std::clamp(XMLParse::NodeAttributeIntGet(node, u"alpha", 255), 0, 255);
  item.zOrder = XMLParse::NodeAttributeIntGet(node, u"z", 0);
  item.shown = XMLParse::NodeAttributeBoolGet(node, u"show", false);
  *made = std::move(item);
  return true;
}

}  // namespace

// A project file (docs/chargen.md): its items and timelines, both or either
// as the parameters say, added at once or not at all.
STDMETHODIMP CCoKVCharGen::CGLoad(BSTR path, LONG clear, BSTR param) {
  bool loadItems = true, loadSchedule = true;
  if (param && *param) {
    XMLParse::XMLNodePtr p(u"param", nullptr, nullptr);
    if (!p || FAILED(XMLParse::NodeParseText(p.Get(), param))) return E_INVALIDARG;
    loadItems = XMLParse::NodeAttributeBoolGet(p.Get(), u"load-items", true);
    loadSchedule = XMLParse::NodeAttributeBoolGet(p.Get(), u"load-schedule", true);
  }
  const std::u16string file = Text(path);
  if (HRESULT hr = RegularFile(file, kProjectBytesMax); FAILED(hr)) return hr;
  XMLParse::XMLNodePtr root(u"cg-project", nullptr, nullptr);
  if (!root || FAILED(XMLParse::NodeFileLoad(root.Get(), file.c_str())) || root->NodeNameCopy() != u"cg-project")
    return E_INVALIDARG;
  std::vector<CgItem> items;
  std::map<std::u16string, std::vector<ScheduleEntry>> timelines;
  for (const XMLParse::XMLNodePtr& child : root->NodeChildrenGet()) {
    if (!child || child->IsText()) continue;
    const std::u16string name = child->NodeNameCopy();
    if (name == u"item" && loadItems) {
      CgItem made;
      if (!ProjectItem(child.Get(), &made)) return E_INVALIDARG;
      for (const CgItem& other : items)
        if (other.id == made.id) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
      items.push_back(std::move(made));
    } else if (name == u"timeline" && loadSchedule) {
      const std::u16string id = XMLParse::NodeAttributeStringGet(child.Get(), u"id", u"");
      std::vector<ScheduleEntry>& entries = timelines[id];
      for (const XMLParse::XMLNodePtr& e : child->NodeChildrenGet()) {
        if (!e || e->IsText() || e->NodeNameCopy() != u"entry") continue;
        ScheduleEntry entry;
        entry.item = XMLParse::NodeAttributeStringGet(e.Get(), u"item", u"");
        entry.param = XMLParse::NodeAttributeStringGet(e.Get(), u"param", u"");
        entry.times = {Number(e.Get(), u"in", 0), Number(e.Get(), u"intro", 0), Number(e.Get(), u"show", 0),
                       Number(e.Get(), u"exit", 0), XMLParse::NodeAttributeIntGet(e.Get(), u"show-hide", 0)};
        if (!TimesValid(entry.times)) return E_INVALIDARG;
        entries.push_back(std::move(entry));
      }
    }
  }
  std::vector<CgItem> gone;  // items a clear removes (their pages closed once the lock is let go)
  {
  std::lock_guard g(m_lock);
  if (m_closed) return E_UNEXPECTED;
  const auto known = [&](const std::u16string& id) {
    const bool kept = !(clear && loadItems) && Find(CComBSTR(static_cast<int>(id.size()), id.data()));
    return kept || std::any_of(items.begin(), items.end(), [&](const CgItem& i) { return i.id == id; });
  };
  for (const CgItem& item : items)
    if (!(clear && loadItems) && Find(CComBSTR(static_cast<int>(item.id.size()), item.id.data())))
      return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  for (const auto& [name, entries] : timelines)
    for (const ScheduleEntry& e : entries)
      if (!known(e.item)) return E_INVALIDARG;
  if (clear && loadItems) gone.swap(m_items);
  if (clear && loadSchedule) {
    m_schedules.clear();
    m_running.clear();
  }
  for (CgItem& item : items) m_items.push_back(std::move(item));
  for (auto& [name, entries] : timelines) {
    std::vector<ScheduleEntry>& kept = m_schedules[name];
    kept.insert(kept.end(), entries.begin(), entries.end());
  }
  }
  PagesClose(gone);
  return S_OK;
}

// --- object ---------------------------------------------------------------

STDMETHODIMP CCoKVCharGen::ObjectNameSet(BSTR name) {
  std::lock_guard g(m_lock);
  m_name = Text(name);
  return S_OK;
}

STDMETHODIMP CCoKVCharGen::ObjectNameGet(BSTR* name) {
  if (!name) return E_POINTER;
  std::lock_guard g(m_lock);
  *name = Out(m_name);
  return *name ? S_OK : E_OUTOFMEMORY;
}

// Frames pass unchanged from now on; no item or timeline is held.
STDMETHODIMP CCoKVCharGen::ObjectClose() {
  std::vector<CgItem> items;
  std::map<std::u16string, std::vector<ScheduleEntry>> schedules;
  {
    std::lock_guard g(m_lock);
    m_closed = true;
    items.swap(m_items);
    schedules.swap(m_schedules);
    m_running.clear();
    m_pending.clear();
  }
  PagesClose(items);
  return S_OK;
}

STDMETHODIMP CCoKVCharGen::ObjectStateGet(eKState* state) {
  if (!state) return E_POINTER;
  std::lock_guard g(m_lock);
  *state = m_closed ? eKS_Closed : eKS_Running;
  return S_OK;
}

// --- frames ---------------------------------------------------------------

// A ticker's strip in its box: the background's colours from top to bottom,
// then the window of the content's line at its crawl position. Content
// enters at the strip's right edge when crawling leftwards (at its left edge
// rightwards), and enters again once it has passed.
void CCoKVCharGen::DrawTicker(IKXFrame* frame, CgItem& item, double left, double top, double width,
                              double height) {
  TickerStrip& t = item.ticker;
  const int sw = static_cast<int>(std::lround(width)), sh = static_cast<int>(std::lround(height));
  if (sw <= 0 || sh <= 0) return;
  const int bx = static_cast<int>(std::lround(left)), by = static_cast<int>(std::lround(top));
  const double alpha = item.alpha / 255.0;
  if (!t.background.empty() && (!t.fill || t.fillW != sw || t.fillH != sh)) {
    BYTE* bits = nullptr;
    CComPtr<IKXFrame> fill = BgraFrame(sw, sh, &bits, false);
    if (!fill) return;
    const size_t n = t.background.size();
    for (int y = 0; y < sh; ++y) {
      // Between the two colours this row lies between.
      const double at = n > 1 && sh > 1 ? static_cast<double>(y) * (n - 1) / (sh - 1) : 0;
      const size_t i = std::min(static_cast<size_t>(at), n - 1), j = std::min(i + 1, n - 1);
      const double f = at - i;
      const uint32_t a = Opaque(t.background[i]), b = Opaque(t.background[j]);
      BYTE px[4];
      for (int c = 0; c < 4; ++c) {
        // 0xAABBGGRR into B, G, R, A.
        const int shift = c == 3 ? 24 : (2 - c) * 8;
        const double v = ((a >> shift) & 0xFF) * (1 - f) + ((b >> shift) & 0xFF) * f;
        px[c] = static_cast<BYTE>(std::lround(v));
      }
      BYTE* row = bits + static_cast<size_t>(y) * sw * 4;
      for (int x = 0; x < sw; ++x) std::memcpy(row + static_cast<size_t>(x) * 4, px, 4);
    }
    t.fill = fill;
    t.fillW = sw;
    t.fillH = sh;
  }
  if (!t.background.empty()) frame->KXOverlay(t.fill, nullptr, bx, by, alpha, nullptr, nullptr);
  if (item.text.empty()) return;
  // The content on one line, drawn once for its text, face, colour and size.
  const int px = std::max(4, static_cast<int>(std::lround(sh * 0.7)));
  char16_t keyTail[32];
  const std::string tail = std::to_string(t.color) + "/" + std::to_string(px);
  std::copy(tail.begin(), tail.end(), keyTail);
  const std::u16string key = item.text + u'\x1' + t.face + u'\x1' + std::u16string(keyTail, tail.size());
  if (!t.line || t.lineKey != key) {
    std::u16string plain = item.text;
    for (char16_t& c : plain)
      if (c == u'\r' || c == u'\n' || c == u'\t') c = u' ';
    const std::u16string markup = XMLParse::XmlTextEscaped(plain.c_str(), false);
    const int64_t wanted = static_cast<int64_t>(plain.size()) * px * 5 / 4 + px;
    const int lw = static_cast<int>(std::clamp<int64_t>(wanted, 1, kTickerLineMax));
    BYTE* bits = nullptr;
    CComPtr<IKXFrame> line = BgraFrame(lw, sh, &bits);
    if (!line) return;
    KX_RECT at{0, 0, static_cast<double>(lw), static_cast<double>(sh), eKXRT_Absolute};
    char colorText[40];
    std::snprintf(colorText, sizeof colorText, "color=0x%08X", static_cast<unsigned>(t.color));
    std::u16string extra(colorText, colorText + std::strlen(colorText));
    if (!t.face.empty()) extra += u" face='" + t.face + u"'";
    t.line = line;
    t.lineKey = key;
    t.ink = 0;
    if (SUCCEEDED(line->KXPrint(CComBSTR(static_cast<int>(markup.size()), markup.data()), -px, &at, eKXTF_TopLeft,
                                CComBSTR(static_cast<int>(extra.size()), extra.data())))) {
      // Straight alpha: the blend's fast rows take the windows cut from it.
      video::RowUnpremultiplyBGRA(bits, bits, static_cast<uint32_t>(static_cast<size_t>(lw) * sh));
      for (int y = 0; y < sh; ++y) {
        const BYTE* row = bits + static_cast<size_t>(y) * lw * 4;
        for (int x = lw - 1; x >= t.ink; --x)
          if (row[x * 4 + 3]) {
            t.ink = x + 1;
            break;
          }
      }
    }
  }
  if (t.ink <= 0) return;
  // The content's left edge within the strip.
  const int cx = static_cast<int>(std::lround(t.speed < 0 ? sw + t.travelled : t.speed > 0 ? t.travelled - t.ink : 0));
  const int from = std::max(0, cx), to = std::min(sw, cx + t.ink);
  if (from >= to) return;
  // The window starts on a pixel pair of 4:2:2 frames and is an even number
  // of columns wide (a transparent column added where needed).
  const int wf = ((bx + from) % 2 != 0) ? from - 1 : from;
  const int wt = ((to - wf) % 2 != 0) ? to + 1 : to;
  BYTE* window = nullptr;
  CComPtr<IKXFrame> shown = BgraFrame(wt - wf, sh, &window, true);
  INT cb = 0;
  BYTE* line = nullptr;
  if (!shown || FAILED(t.line->KXVideoGetBytes(&cb, &line)) || !line) return;
  K_AV_PROPS lp{};
  INT samples = 0;
  t.line->KXAVPropsGet(&lp, &samples);
  const size_t lineStride = static_cast<size_t>(lp.vidProps.nWidth) * 4, windowStride = static_cast<size_t>(wt - wf) * 4;
  const size_t count = static_cast<size_t>(to - from) * 4, at = static_cast<size_t>(from - wf) * 4;
  for (int y = 0; y < sh; ++y)
    std::memcpy(window + y * windowStride + at, line + y * lineStride + static_cast<size_t>(from - cx) * 4, count);
  frame->KXOverlay(shown, nullptr, bx + wf, by, alpha, nullptr, nullptr);
}

namespace {

// The picture a picture item shows on this frame: the animation's picture
// of its clock (by the file's delays, or `rate` pictures a second), scaled
// to the item's size when that is not the picture's own.
IKXFrame* PictureShown(const CgItem& item) {
  size_t index = 0;
  if (!item.frames.empty()) {
    index = item.useOriginalRate ? AnimationIndex(item.frameEndMs, item.animationMs)
                                 : static_cast<size_t>(std::floor(item.animationMs * item.rate / 1000)) %
                                       item.frames.size();
  }
  const bool scaled = !item.scaled.empty() && item.scaledW == std::lround(item.width) &&
                      item.scaledH == std::lround(item.height);
  if (scaled) return item.scaled[std::min(index, item.scaled.size() - 1)];
  return item.frames.empty() ? item.picture.p : item.frames[index].p;
}

}  // namespace

// A page item: its overlay placed at the item's box (the whole picture while
// its size is 0) with the item's alpha, blending its newest page picture
// into the frame in place.
void CCoKVCharGen::DrawPage(IKXFrame* frame, CgItem& item, double pw, double ph) {
  const double w = item.width > 0 ? item.width : pw, h = item.height > 0 ? item.height : ph;
  const ItemBox box = PlaceItem(item.x, item.y, w, h, item.itemAnchor, item.screenAnchor, pw, ph);
  char place[160];
  std::snprintf(place, sizeof place, "%.0f|%.0f|%.0f|%.0f|%.4f%%", box.left, box.top, w, h, item.alpha * 100 / 255.0);
  const std::u16string placement(place, place + std::strlen(place));
  if (placement != item.pagePlacement) {
    if (CComQIPtr<IKProps> props{item.page}) {
      std::u16string part;
      const OLECHAR* const names[] = {u"dst.x", u"dst.y", u"dst.w", u"dst.h", u"dst.alpha"};
      size_t at = 0;
      for (const OLECHAR* name : names) {
        const size_t end = std::min(placement.find(u'|', at), placement.size());
        part = placement.substr(at, end - at);
        at = end + 1;
        props->PropsSet(CComBSTR(name), CComBSTR(static_cast<int>(part.size()), part.data()));
      }
    }
    std::lock_guard g(m_lock);
    if (CgItem* kept = Find(CComBSTR(static_cast<int>(item.id.size()), item.id.data())); kept && kept->page.p == item.page.p)
      kept->pagePlacement = placement;
  }
  if (CComQIPtr<IKXProcess> process{item.page}) process->ProcessFrame(frame, nullptr, nullptr, nullptr);
}

// The text on a transparent picture large enough for its lines (the face's
// pixel height a character, twice it a line), drawn by KXPrint with the
// item's face, height and colour (no alpha: opaque), then cut to the rows
// and columns its ink covers and made straight-alpha (KXPrint's colours over
// transparent pixels carry their alpha).
void CCoKVCharGen::TextPictureMake(CgItem& item) {
  const uint32_t color = static_cast<uint32_t>(item.textColor);
  const uint32_t alpha = (color >> 24) ? (color >> 24) : 255u;
  char colorText[40];
  std::snprintf(colorText, sizeof colorText, "color=0x%08X", (color & 0xFFFFFFu) | (alpha << 24));
  std::u16string key = item.text + u'\x1' + item.face + u'\x1';
  const std::string tail = std::string(colorText) + "/" + std::to_string(item.fontHeight);
  key.append(tail.begin(), tail.end());
  if (item.textKey == key) return;
  item.textKey = key;
  for (CComPtr<IKXFrame>& cut : item.textPicture) cut.Release();
  item.textInkX[0] = item.textInkX[1] = item.textInkY = 0;
  const int px = item.fontHeight > 0 ? std::min<LONG>(item.fontHeight, 4096) : 16;
  const int64_t lines = 1 + std::count(item.text.begin(), item.text.end(), u'\n');
  // Drawn two columns in, so that either cut can begin a column early.
  constexpr int kIn = 2;
  const int w = static_cast<int>(std::clamp<int64_t>((static_cast<int64_t>(item.text.size()) + 2) * px, 4, 16384));
  const int h = static_cast<int>(std::clamp<int64_t>((lines * 2 + 1) * px, 1, 16384));
  BYTE* bits = nullptr;
  CComPtr<IKXFrame> drawn = BgraFrame(w, h, &bits);
  if (!drawn) return;
  std::u16string extra(colorText, colorText + std::strlen(colorText));
  if (!item.face.empty()) extra += u" face='" + item.face + u"'";
  KX_RECT at{kIn, 0, 0, 0, eKXRT_Absolute};
  const double size = item.fontHeight > 0 ? -static_cast<double>(item.fontHeight) : 1.0;
  if (FAILED(drawn->KXPrint(CComBSTR(static_cast<int>(item.text.size()), item.text.data()), size, &at, eKXTF_TopLeft,
                            CComBSTR(static_cast<int>(extra.size()), extra.data()))))
    return;
  int x0 = w, y0 = h, x1 = -1, y1 = -1;
  for (int y = 0; y < h; ++y) {
    const BYTE* row = bits + static_cast<size_t>(y) * w * 4;
    for (int x = 0; x < w; ++x)
      if (row[x * 4 + 3]) {
        x0 = std::min(x0, x), x1 = std::max(x1, x);
        y0 = std::min(y0, y), y1 = std::max(y1, y);
      }
  }
  if (x1 < 0) return;  // no ink
  // Straight alpha: the blend's fast rows take it.
  video::RowUnpremultiplyBGRA(bits, bits, static_cast<uint32_t>(static_cast<size_t>(w) * h));
  const int ch = y1 - y0 + 1;
  for (int parity = 0; parity < 2; ++parity) {
    // Cut `parity` begins on a column of that parity and is an even number
    // of columns wide (transparent columns added where the ink ends).
    const int from = (x0 % 2 == parity) ? x0 : x0 - 1;
    const int cw = std::min(w - from, (x1 - from + 2) & ~1);
    BYTE* cut = nullptr;
    CComPtr<IKXFrame> ink = BgraFrame(cw, ch, &cut, false);
    if (!ink || from < 0) return;
    for (int y = 0; y < ch; ++y)
      std::memcpy(cut + static_cast<size_t>(y) * cw * 4, bits + (static_cast<size_t>(y0 + y) * w + from) * 4,
                  static_cast<size_t>(cw) * 4);
    item.textPicture[parity] = ink;
    item.textInkX[parity] = from - kIn;
  }
  item.textInkY = y0;
}

// The shown items in stacking order (z-order, then add order): a picture
// through KXOverlay at its box's top left at its own size and the item's
// alpha; a text item through KXPrint at its box's top left with its face,
// pixel height and colour, with a background its box filled first in the
// text's outline colour; a ticker's strip (the picture's width and a tenth
// of its height unless sized) crawling by its speed each frame. Pages are
// kept but not drawn.
bool CCoKVCharGen::Draw(IKXFrame* frame) {
  K_AV_PROPS props{};
  INT samples = 0;
  if (FAILED(frame->KXAVPropsGet(&props, &samples)) || props.vidProps.nWidth <= 0) return false;
  const double frameMs = props.vidProps.dblRate > 0 ? 1000.0 / props.vidProps.dblRate : 40.0;
  const double pw = props.vidProps.nWidth, ph = std::abs(props.vidProps.nHeight);
  const auto tickerSize = [&](const CgItem& item) {
    return std::pair<double, double>(item.width > 0 ? item.width : pw,
                                     item.height > 0 ? item.height : std::max(16.0, std::round(ph / 10)));
  };
  std::vector<CgItem> shown;
  std::vector<std::pair<double, double>> shownAt;
  {
    std::lock_guard g(m_lock);
    if (m_closed) return false;
    ScheduleStep(frameMs);
    for (CgItem& item : m_items) {
      if (!item.shown) continue;
      if (item.displayLeftMs >= 0 && !item.fadingOut) {
        // A display's show time over: its ramp out begins with this frame.
        if (item.displayLeftMs <= 0) ShowItem(item, false, item.displayOutMs);
        else item.displayLeftMs = std::max(0.0, item.displayLeftMs - frameMs);
        if (!item.shown) continue;
      }
      LONG alpha = item.alpha;
      if (item.fadeMs > 0) {
        // This frame ends the next stretch of the fade.
        item.fadeDoneMs = std::min(item.fadeMs, item.fadeDoneMs + frameMs);
        const double progress = item.fadeDoneMs / item.fadeMs;
        alpha = static_cast<LONG>(std::lround(item.alpha * (item.fadingOut ? 1 - progress : progress)));
        if (item.fadeDoneMs >= item.fadeMs) {
          item.fadeMs = 0;
          if (item.fadingOut) item.shown = false;
          item.fadingOut = false;
        }
      }
      if (item.movement.dblSpeedX != 0 || item.movement.dblSpeedY != 0) {
        // Moving items: drawn where they are, then carried on by a frame.
        shownAt.emplace_back(item.x, item.y);
        item.x = std::clamp(item.x + item.movement.dblSpeedX * frameMs / 1000, -1e7, 1e7);
        item.y = std::clamp(item.y + item.movement.dblSpeedY * frameMs / 1000, -1e7, 1e7);
      } else {
        shownAt.emplace_back(item.x, item.y);
      }
      if (item.kind == CgItem::Kind::kTicker) {
        // Each frame carries the crawl on; past the strip it starts again.
        TickerStrip& t = item.ticker;
        t.travelled += t.speed;
        const double cycle = tickerSize(item).first + t.ink;
        if (t.ink > 0 && std::fabs(t.travelled) >= cycle) t.travelled = std::fmod(t.travelled, cycle);
      }
      const bool drawable = (item.kind == CgItem::Kind::kText && !item.text.empty()) || item.picture || item.page ||
                            (item.kind == CgItem::Kind::kTicker &&
                             (!item.text.empty() || !item.ticker.background.empty()));
      if (alpha > 0 && drawable) {
        shown.push_back(item);
        shown.back().alpha = alpha;
        std::tie(shown.back().x, shown.back().y) = shownAt.back();
      }
      // An animation shows the picture of its clock, then runs on by a frame.
      if (!item.frames.empty()) item.animationMs = std::fmod(item.animationMs + frameMs, 3.2e10);
    }
  }
  if (shown.empty()) return false;
  std::stable_sort(shown.begin(), shown.end(), [](const CgItem& a, const CgItem& b) { return a.zOrder < b.zOrder; });
  for (CgItem& item : shown) {
    if (item.kind == CgItem::Kind::kTicker) {
      const auto [w, h] = tickerSize(item);
      const ItemBox box = PlaceItem(item.x, item.y, w, h, item.itemAnchor, item.screenAnchor, pw, ph);
      const CComPtr<IKXFrame> before = item.ticker.line, fillBefore = item.ticker.fill;
      DrawTicker(frame, item, box.left, box.top, w, h);
      if (item.ticker.line.p != before.p || item.ticker.fill.p != fillBefore.p) {
        // Keep the content's line for the frames that follow.
        std::lock_guard g(m_lock);
        if (CgItem* kept = Find(CComBSTR(static_cast<int>(item.id.size()), item.id.data())); kept && kept->text == item.text) {
          kept->ticker.line = item.ticker.line;
          kept->ticker.lineKey = item.ticker.lineKey;
          kept->ticker.ink = item.ticker.ink;
          kept->ticker.fill = item.ticker.fill;
          kept->ticker.fillW = item.ticker.fillW;
          kept->ticker.fillH = item.ticker.fillH;
        }
      }
      continue;
    }
    const ItemBox box = PlaceItem(item.x, item.y, item.width, item.height, item.itemAnchor, item.screenAnchor, pw, ph);
    if (item.background && item.width > 0 && item.height > 0) {
      KX_RECT fill{box.left, box.top, item.width, item.height, eKXRT_Absolute};
      char list[48];
      std::snprintf(list, sizeof list, "color=0x%08X", static_cast<unsigned>(item.outlineColor));
      frame->KXOverlayRect(nullptr, nullptr, &fill, eKXOF_NoScale, item.alpha / 255.0, CComBSTR(list), nullptr);
    }
    if (item.picture) {
      frame->KXOverlay(PictureShown(item), nullptr, static_cast<INT>(std::lround(box.left)),
                       static_cast<INT>(std::lround(box.top)), item.alpha / 255.0, nullptr, nullptr);
      continue;
    }
    if (item.page) {
      DrawPage(frame, item, pw, ph);
      continue;
    }
    const uint32_t color = static_cast<uint32_t>(item.textColor);
    const uint32_t alpha = ((color >> 24) ? (color >> 24) : 255u) * static_cast<uint32_t>(item.alpha) / 255u;
    if (alpha < 255) {
      // See-through text (a fade, an item's alpha or the colour's): KXPrint
      // on the frame itself, the colour's alpha times the item's, as its own
      // rows weigh partial ink.
      KX_RECT at{box.left, box.top, 0, 0, eKXRT_Absolute};
      char colorText[40];
      std::snprintf(colorText, sizeof colorText, "color=0x%08X", (color & 0xFFFFFFu) | (alpha << 24));
      std::u16string extra(colorText, colorText + std::char_traits<char>::length(colorText));
      if (!item.face.empty()) extra += u" face='" + item.face + u"'";
      const double size = item.fontHeight > 0 ? -static_cast<double>(item.fontHeight) : 1.0;
      frame->KXPrint(CComBSTR(static_cast<int>(item.text.size()), item.text.data()), size, &at, eKXTF_TopLeft,
                     CComBSTR(static_cast<int>(extra.size()), extra.data()));
      continue;
    }
    // Opaque text: as KXPrint drew it once, blended from that picture.
    const CComPtr<IKXFrame> made = item.textPicture[0];
    TextPictureMake(item);
    if (item.textPicture[0].p != made.p) {
      // Kept for the frames that follow while the item still shows that text.
      std::lock_guard g(m_lock);
      if (CgItem* kept = Find(CComBSTR(static_cast<int>(item.id.size()), item.id.data()));
          kept && kept->kind == CgItem::Kind::kText && kept->text == item.text && kept->face == item.face &&
          kept->fontHeight == item.fontHeight && kept->textColor == item.textColor) {
        for (int i = 0; i < 2; ++i) {
          kept->textPicture[i] = item.textPicture[i];
          kept->textInkX[i] = item.textInkX[i];
        }
        kept->textKey = item.textKey;
        kept->textInkY = item.textInkY;
      }
    }
    // The cut whose first column makes the drawn column even.
    const INT left = static_cast<INT>(std::lround(box.left));
    const int parity = ((left % 2) + 2) % 2;
    if (item.textPicture[parity])
      frame->KXOverlay(item.textPicture[parity], nullptr, left + item.textInkX[parity],
                       static_cast<INT>(std::lround(box.top)) + item.textInkY, item.alpha / 255.0, nullptr, nullptr);
  }
  return true;
}

// In place when the chain asks for no result; else on a copy, so a frame
// other consumers share is never drawn on.
STDMETHODIMP CCoKVCharGen::ProcessFrame(IKXFrame* in, IKXFrame** out, INT*, BSTR) {
  if (!in) return S_FALSE;
  {
    std::lock_guard g(m_lock);
    const bool any = std::any_of(m_items.begin(), m_items.end(), [](const CgItem& i) { return i.shown; });
    if (m_closed || (!any && m_running.empty() && m_pending.empty())) return S_FALSE;
  }
  if (!out) return Draw(in) ? S_OK : S_FALSE;
  CComPtr<IKXFrame> copy;
  HRESULT hr = in->KXClone(&copy, eKFC_Full, eKXCC_Default);
  if (FAILED(hr) || !copy) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  if (!Draw(copy)) return S_FALSE;
  *out = copy.Detach();
  return S_OK;
}

}  // namespace kvcg
