// CoKVCharGen: the character generator, a plug-in that draws its shown
// items onto every frame passing through the chains it is attached to. Its
// own interfaces IKVCharGen, IKVCharGenSchedule and IKVProperties are bound
// by slot (typelib/chargen.h); reserved slots answer E_NOTIMPL. One property
// tree stands behind IKProps and IKVProperties ("process-id" is this
// process's identifier, read by plug-in chains to tell plug-ins of other
// processes).
//
// Items keep a given identifier; an empty one gets "item_<n>"; identifiers
// compare exactly; the list keeps add order. Geometry is in output pixels:
// the position is that of the item's anchor point from the screen's (codes:
// left 1, right 2, top 4, bottom 8, centre 0, stored and reported as
// given). Text items are drawn through the runtime module's KXPrint, an
// item's background box through KXOverlayRect, pictures (loaded by the
// runtime's picture loader at their add) through KXOverlay. After ObjectClose frames
// pass unchanged and no item is held.
#pragma once

#include <atlbase.h>
#include <atlcom.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <object/kxobjectimpl.h>
#include <object/propsimpl.h>
#include <typelib/chargen.h>
#include <typelib/classes.h>
#include <typelib/frames.h>
#include <typelib/objects.h>
#include <typelib/plugins.h>

namespace kvcg {

// A ticker's strip: what its description says and how far it has crawled.
struct TickerStrip {
  double speed = 0;                   // pixels per frame; negative crawls leftwards
  std::vector<uint32_t> background;   // fill colours from top to bottom; none: no fill
  std::u16string face;
  uint32_t color = 0xFFFFFFFFu;       // 0xAABBGGRR
  double travelled = 0;               // pixels crawled since the content entered
  // The content drawn once (a transparent BGRA line), what it was drawn
  // from and the width its ink covers.
  CComPtr<IKXFrame> line;
  std::u16string lineKey;
  int ink = 0;
  // The background drawn once for the strip's size.
  CComPtr<IKXFrame> fill;
  int fillW = 0, fillH = 0;
};
// Reads a ticker description ("<cg-item><ticker speed=.../><graphics
// color='c1-c2-c3'/><default-text face=... color=.../></cg-item>");
// E_INVALIDARG when it is no such element.
HRESULT TickerDescriptionRead(const std::u16string& description, TickerStrip* strip);

// One item of the character generator.
struct CgItem {
  enum class Kind { kPicture, kText, kTicker, kPage };
  std::u16string id;
  Kind kind = Kind::kText;
  std::u16string source;  // a picture's path, a ticker's description, a page's address
  CComPtr<IKXFrame> picture;  // a picture item's picture, loaded at its add
  // An animated picture's pictures (empty for a still one) and the end of
  // each on the animation's clock (milliseconds, its own frame delays); the
  // clock, run on by the frames drawn (by the file's delays, or at `rate`
  // pictures per second when the original rate is not used).
  std::vector<CComPtr<IKXFrame>> frames;
  std::vector<double> frameEndMs;
  double animationMs = 0;
  // The picture (or each animation picture) scaled to the item's size,
  // made off the frame path when the size changes; empty at its own size.
  std::vector<CComPtr<IKXFrame>> scaled;
  int scaledW = 0, scaledH = 0;
  // A text item's text drawn once by KXPrint into a transparent picture
  // cut to its ink (straight alpha), in two cuts whose left edges differ in
  // parity (so that the cut drawn starts on a pixel pair of 4:2:2 frames
  // whichever column the item stands at), what it was drawn from, and where
  // each cut begins from the item's top left.
  CComPtr<IKXFrame> textPicture[2];
  std::u16string textKey;
  int textInkX[2] = {0, 0}, textInkY = 0;
  // A page item's overlay (an inner HTML overlay whose frames are blended
  // where the item stands) and the placement last given to it.
  CComPtr<IUnknown> page;
  std::u16string pagePlacement;
  // Text items (the record's fields).
  std::u16string text, face;  // a ticker's content is its text
  LONG textType = 0, fontHeight = 0, textColor = 0, outlineColor = 0, flags = 0, timeOffset = 0;
  double outlineWidth = 0;
  double x = 0, y = 0, width = 0, height = 0;
  LONG itemAnchor = 0, screenAnchor = 0;
  LONG alpha = 255, background = 0, zOrder = 0;
  bool shown = false;
  // A fade in or out on the time line of the passing frames: its length
  // and how much of it the frames drawn so far covered (milliseconds).
  double fadeMs = 0, fadeDoneMs = 0;
  bool fadingOut = false;
  // A display's show time (ramp in included) still to run before its ramp
  // out begins (milliseconds; below 0: shown until told otherwise).
  double displayLeftMs = -1, displayOutMs = 0;
  CG_MOVEMENT movement{};  // pixels per second added to x and y
  bool useOriginalRate = true;
  double rate = 1;
  std::map<std::u16string, std::u16string> props;
  TickerStrip ticker;
};

// The box of an item of size (w, h) placed at (x, y) in a picture of
// (pw, ph): the item's anchor point lies at (x, y) measured from the
// screen's anchor point (left/right/top/bottom codes 1/2/4/8, centre 0).
struct ItemBox {
  double left, top;
};
ItemBox PlaceItem(double x, double y, double w, double h, LONG itemAnchor, LONG screenAnchor, double pw, double ph);

// A picture item's pictures from its file: the picture, and for a file of
// several pictures (an animated GIF) each of them with its end time.
HRESULT PictureItemLoad(CgItem* item);
// The pictures scaled to w x h (BGRA); E_INVALIDARG beyond the largest
// scaled size (8192 a side).
HRESULT PicturesScale(const std::vector<CComPtr<IKXFrame>>& from, int w, int h, std::vector<CComPtr<IKXFrame>>* out);
// The index of the animation picture shown at `ms` on its clock (looping).
size_t AnimationIndex(const std::vector<double>& endMs, double ms);
// Closes the page items' overlays of items that are gone (no lock held).
void PagesClose(std::vector<CgItem>& gone);

class ATL_NO_VTABLE CCoKVCharGen : public CComObjectRootEx<CComMultiThreadModel>,
                                   public CComCoClass<CCoKVCharGen, &CLSID_CoKVCharGen>,
                                   public IKVCharGen,
                                   public IKVCharGenSchedule,
                                   public IKVProperties,
                                   public IKObject,
                                   public IKPropsImpl<CCoKVCharGen>,
                                   public IKPluginRedir<CCoKVCharGen>,
                                   public IKXProcess {
 public:
  DECLARE_REGISTRY_CLASS(u"CoKVCharGen Class", nullptr, nullptr, u"Free")
  DECLARE_NOT_AGGREGATABLE(CCoKVCharGen)

  BEGIN_COM_MAP(CCoKVCharGen)
  COM_INTERFACE_ENTRY(IKVCharGen)
  COM_INTERFACE_ENTRY(IKVCharGenSchedule)
  COM_INTERFACE_ENTRY(IKVProperties)
  COM_INTERFACE_ENTRY(IKObject)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKPlugin)
  COM_INTERFACE_ENTRY(IKXProcess)
  END_COM_MAP()

  HRESULT FinalConstruct();

  // --- IKVCharGen
  STDMETHODIMP CGReserved03() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved04() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved05() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved06() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved07() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved08() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemAdd(BSTR item, DOUBLE x, DOUBLE y, LONG p1, LONG p2, BSTR* id) override;
  STDMETHODIMP CGTextItemAdd(const CG_TEXT_PROPS* props, DOUBLE x, DOUBLE y, LONG p1, LONG p2, BSTR* id) override;
  STDMETHODIMP CGReserved11() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemDelete(BSTR id, LONG param) override;
  STDMETHODIMP CGReserved13() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved14() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved15() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemsCountGet(LONG* count) override;
  STDMETHODIMP CGItemIdentGet(LONG index, BSTR* id) override;
  STDMETHODIMP CGItemInfoGet(BSTR id, BSTR* text, CG_ITEM_INFO* info) override;
  STDMETHODIMP CGItemPropGet(BSTR id, BSTR name, BSTR* value) override;
  STDMETHODIMP CGReserved20() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemZOrderSet(BSTR id, LONG z) override;
  STDMETHODIMP CGItemInfoSet(BSTR id, const CG_ITEM_INFO* info, LONGLONG param) override;
  STDMETHODIMP CGItemPropSet(BSTR id, BSTR name, BSTR value, LONGLONG param, LONG ramp) override;
  STDMETHODIMP CGItemShow(BSTR id, LONG show, LONG fade) override;
  STDMETHODIMP CGReserved25() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemPositionSet(BSTR id, DOUBLE x, DOUBLE y, LONG p1, LONG p2) override;
  STDMETHODIMP CGItemAlphaSet(BSTR id, LONG alpha, LONG param) override;
  STDMETHODIMP CGItemSizeSet(BSTR id, DOUBLE w, DOUBLE h, LONG p1, LONG p2) override;
  STDMETHODIMP CGItemBackgroundSet(BSTR id, LONG background, LONG param) override;
  STDMETHODIMP CGItemAnchorSet(BSTR id, LONG itemAnchor, LONG screenAnchor) override;
  STDMETHODIMP CGItemAnchorGet(BSTR id, LONG* itemAnchor, LONG* screenAnchor) override;
  STDMETHODIMP CGReserved32() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved33() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved34() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved35() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved36() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved37() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved38() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved39() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved40() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved41() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved42() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved43() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved44() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved45() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved46() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemFlashCall(BSTR id, BSTR call, BSTR* result) override;
  STDMETHODIMP CGReserved48() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved49() override { return E_NOTIMPL; }
  STDMETHODIMP CGTextPropsSet(BSTR id, const CG_TEXT_PROPS* props, LONGLONG param, LONG flags) override;
  STDMETHODIMP CGTextPropsGet(BSTR id, CG_TEXT_PROPS* props) override;
  STDMETHODIMP CGReserved52() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved53() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemMovementSet(BSTR id, const CG_MOVEMENT* movement) override;
  STDMETHODIMP CGReserved55() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemRateSet(BSTR id, LONG useOriginal, DOUBLE rate) override;
  STDMETHODIMP CGReserved57() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved58() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved59() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved60() override { return E_NOTIMPL; }
  STDMETHODIMP CGTickerAdd(BSTR description, DOUBLE x, DOUBLE y, DOUBLE w, DOUBLE h, LONG p1, LONG p2,
                           BSTR* id) override;
  STDMETHODIMP CGTickerContentAdd(BSTR id, BSTR content, BSTR mode) override;
  STDMETHODIMP CGReserved63() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved64() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved65() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved66() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved67() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved68() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved69() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemDisplay(BSTR id, BSTR param, DOUBLE ramp, DOUBLE showTime, DOUBLE rampOut) override;
  STDMETHODIMP CGReserved71() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved72() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemFind(BSTR id, LONG* index) override;
  STDMETHODIMP CGReserved74() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved75() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved76() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved77() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved78() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved79() override { return E_NOTIMPL; }
  STDMETHODIMP CGLoad(BSTR path, LONG clear, BSTR param) override;
  STDMETHODIMP CGReserved81() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved82() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved83() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved84() override { return E_NOTIMPL; }

  // --- IKVCharGenSchedule: timelines of entries run on the time line of the
  // passing frames.
  STDMETHODIMP ScheduleCountGet(BSTR timeline, LONG* count) override;
  STDMETHODIMP ScheduleReserved04() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleItemAdd(BSTR timeline, BSTR id, BSTR param, const CG_SCHEDULE_TIMES* times) override;
  STDMETHODIMP ScheduleItemRemove(BSTR timeline, LONG index) override;
  STDMETHODIMP ScheduleStart(BSTR timeline, DOUBLE start, DOUBLE cycle, LONG stopOthers) override;
  STDMETHODIMP ScheduleReserved08() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleReserved09() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleReserved10() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleReserved11() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleReserved12() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleReserved13() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleReserved14() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleReserved15() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleReserved16() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleItemDisplay(BSTR id, LONG notFound, BSTR param, const CG_SCHEDULE_TIMES* times) override;
  STDMETHODIMP ScheduleReserved18() override { return E_NOTIMPL; }

  // --- IKVProperties: the same tree as IKProps
  STDMETHODIMP PropertySet(BSTR name, BSTR value) override { return PropsSet(name, value); }
  STDMETHODIMP PropertyGet(BSTR name, BSTR* value) override { return PropsGet(name, value); }

  // --- IKObject
  STDMETHODIMP ObjectNameSet(BSTR name) override;
  STDMETHODIMP ObjectNameGet(BSTR* name) override;
  STDMETHODIMP ObjectStart(IUnknown*) override { return S_OK; }
  STDMETHODIMP ObjectClose() override;
  STDMETHODIMP ObjectStateGet(eKState* state) override;
  STDMETHODIMP ObjectCallbackSet(IKCallback*, LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectCallbackSetFunc(LONGLONG, LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectCommandExecute(BSTR, BSTR, IUnknown*, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectVirtualSourceCreate(INT, BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectFrameGet(IKFrame**, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectGetInternal(BSTR, IUnknown**) override { return E_NOTIMPL; }

  // --- IKXProcess: the plug-in chain's frames (IKPluginRedir)
  STDMETHODIMP ProcessFrame(IKXFrame* in, IKXFrame** out, INT* rest, BSTR props) override;

 private:
  // The item with that identifier, or null; the lock held.
  CgItem* Find(BSTR id);
  HRESULT Add(CgItem item, BSTR* id);
  template <class F>
  HRESULT Change(BSTR id, F&& change) {
    std::lock_guard g(m_lock);
    if (m_closed) return E_UNEXPECTED;
    CgItem* item = Find(id);
    if (!item) return E_INVALIDARG;
    change(*item);
    return S_OK;
  }
  // Draws the shown items onto `frame`, each fade one frame further; false
  // when none is shown.
  bool Draw(IKXFrame* frame);
  // Draws a ticker's strip in the box (background, then the content's
  // window at its crawl position); the content's line is made when it is
  // missing or stale and kept in the item.
  void DrawTicker(IKXFrame* frame, CgItem& item, double left, double top, double width, double height);
  // Draws a text item's picture when it is missing or stale (no lock held:
  // the item is the frame's copy).
  static void TextPictureMake(CgItem& item);
  // Blends a page item's page into the frame at the item's box.
  void DrawPage(IKXFrame* frame, CgItem& item, double pw, double ph);
  // Scales a picture item's pictures to its size (or drops the scaled ones
  // at its own size) without holding the lock while it converts.
  void Rescale(BSTR id);

  std::mutex m_lock;
  std::vector<CgItem> m_items;
  uint64_t m_made = 0;  // identifiers given so far
  struct ScheduleEntry {
    std::u16string item, param;
    CG_SCHEDULE_TIMES times{};
  };
  std::map<std::u16string, std::vector<ScheduleEntry>> m_schedules;
  // Started timelines: their clock (milliseconds, the first frame at the
  // start given), cycle (0: once) and which entries have fired.
  struct Running {
    double clockMs = 0, cycleMs = 0;
    std::vector<bool> fired;
  };
  std::map<std::u16string, Running> m_running;
  // Single scheduled displays: the item, times and the time still to wait.
  struct Pending {
    std::u16string item;
    CG_SCHEDULE_TIMES times{};
    double waitMs = 0;
  };
  std::vector<Pending> m_pending;
  // Runs the timelines and scheduled displays one frame of `frameMs` on;
  // the lock held.
  void ScheduleStep(double frameMs);
  // Carries out an entry's times on its item (when it exists); the lock held.
  void Perform(const std::u16string& id, const CG_SCHEDULE_TIMES& times);
  std::u16string m_name = u"CoKVCharGen";
  bool m_closed = false;
};

}  // namespace kvcg
