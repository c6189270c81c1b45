// Ticker content: the entries a "ticker" shows one period after another,
// and the same entries without timing for the cells of "matrix" and
// "cloud" and the faces of "cube", "polygon" and "star". The content is the
// element's named object "ticker_content"; its state attributes live on its
// node (named "ticker"), its entries are the top-level elements of the
// loaded source. Draw thread; the content's lock guards entries and index
// against a reload.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <scenes/element.h>
#include <text/sources.h>

namespace draw {

class GLTextLayout;

// The item update modes of "item_update", index = code.
enum TickerUpdate { kUpdateAll = 0, kUpdateShift = 1, kUpdateOne = 2, kUpdateOneReverse = 3 };

struct TickerContent {
  KScenes::ElementPtr node;  // "ticker": state and copied timing attributes
  std::shared_mutex lock;
  std::vector<KScenes::ElementPtr> entries;
  int32_t index = 0;
  text::ChangeDetector watched;

  int32_t Count() {
    std::shared_lock g(lock);
    return static_cast<int32_t>(entries.size());
  }
};
using TickerContentPtr = std::shared_ptr<TickerContent>;

// The element's content, made, loaded or reloaded from its "src" (own);
// none when it has no source or the source fails (the named object then
// goes). With `timed` the period clock of "display_time" and
// "item_update" runs (a "ticker"); without it the content stands at its
// first entry ("_static_").
TickerContentPtr TickerContentPrepare(KScenes::CoElement* element, double t, bool timed,
                                      const OLECHAR* sourceName = u"src",
                                      const OLECHAR* contentName = u"ticker_content");

// Reads the source into the content's entries (the children of the
// document's root element, or the lines of a text file); the source
// reader's failure leaves the content as it was.
HRESULT TickerContentLoad(TickerContent& content, const OLECHAR* source);

// Sets the current index (below 0: one further); out of range with `wrap`
// to 0 (wrapped set), without it false. False with no entries.
bool ContentIndexSet(TickerContent& content, int32_t index, bool wrap, bool* wrapped = nullptr);

// The current entry (no part name) or its part (the entry's child of that
// name, or the entry itself when its type matches); see the ticker items
// for how `advance` moves on.
KScenes::ElementPtr ContentItemGet(TickerContent& content, const OLECHAR* part, bool advance, bool wrap);

// The element reached by a timed change that ended at t among the element
// and its nested children: 1 when one ended, -1 when a nested evaluation
// failed, else 0. Every ended change is stepped off.
int ItemsTransitionState(KScenes::CoElement* element, double t);

// What an item place does when a period loads it: the dynamic element
// ("dynamic_item") takes the next entry (or its part), the old one fades
// out as the item's clone, the new one fades in after the staggered delay.
// Returns the dynamic element to draw (empty when nothing is shown).
KScenes::ElementPtr DynamicItemUpdate(KScenes::CoElement* item, double t, const OLECHAR* part, TickerContent& content,
                                      const OLECHAR* dynamicName = nullptr);

// The width fitting of a ticker's inline pictures before it is laid out:
// each picture item whose texture is found gets the width height x the
// texture's aspect; true when any width changed (the layout's own
// PicturesRefresh).
bool TickerImageWidthsFit(GLTextLayout& layout);

}  // namespace draw
