// The CharGen command family. Character generators: objects of the
// character-generator plug-in module, attached to other objects' plug-in
// chains, whose items (pictures, texts, tickers, pages) and timelines the
// commands make and change. The table holds each one's IKVCharGen; the
// commands also cast it to its IKVCharGenSchedule and IKVProperties (bound
// by slot, typelib/chargen.h), IKObject and IKProps.
//
// Rules every command keeps:
// - Every command logs its request line first except CharGenItemVisible;
//   parameters are read before anything is touched.
// - Results are checked (500 "<Call> failed: ...").
// - Records handed over are ours: CG_TEXT_PROPS and CG_ITEM_INFO as the
//   type library lays them out (CG_ITEM_INFO is exactly the 76 bytes the
//   character generator writes), texts the character generator returns are
//   freed.
// - The ticker description is made of client texts: each is escaped as XML
//   attribute text, so it stays a value and adds no markup.
// - CharGenItemFlashCallFile reads regular files only, at most 1 MiB.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include <typelib/chargen.h>
#include <typelib/objects.h>
#include <typelib/plugins.h>
#include <win32/text.h>

#include "family_helpers.h"
#include "framework_binding.h"
#include "logger.h"
#include "object_steps.h"
#include "unique_fd.h"

namespace caldre::host {

namespace {

constexpr ObjectKind kCharGen = ObjectKind::kCharGen;

int32_t ReadId(CommandContext& ctx, bool logs = true) {
  if (logs) LogMessage(ctx.request.GetRequestLine());
  return ctx.request.GetParamInteger("ID");
}

template <class I>
CComPtr<I> CharGen(CommandContext& ctx, int32_t id) {
  return ctx.server.Tables().Get<I>(kCharGen, id);
}

// "ID" and "TargetIdent" of an item command.
struct ItemRequest {
  int32_t id;
  CComBSTR ident;
};
ItemRequest ReadItem(CommandContext& ctx, bool logs = true) {
  ItemRequest r{ReadId(ctx, logs), {}};
  r.ident = BstrFromUtf8(ctx.request.GetParamString("TargetIdent"));
  return r;
}

// ---------------------------------------------------------------- object, attaching, timelines

void CharGenCreate(CommandContext& ctx) { CreateStep(ctx, kCharGen); }

// The character generator stays in the plug-in chains it was added to.
void CharGenClose(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  CheckResult(CharGen<IKObject>(ctx, id)->ObjectClose(), "ObjectClose");
  ctx.request.reply.Set(600);
}

void CharGenExists(CommandContext& ctx) { ExistsStep(ctx, kCharGen); }

// Set through IKVProperties, read through IKProps (one tree behind both).
void CharGenPropSet(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  CComBSTR key = BstrFromUtf8(ctx.request.GetParamString("Key"));
  CComBSTR value = BstrFromUtf8(ctx.request.GetParamString("Value"));
  CheckResult(CharGen<IKVProperties>(ctx, id)->PropertySet(key, value), "PropertySet");
  ctx.request.reply.Set(600);
}
void CharGenPropGet(CommandContext& ctx) { PropGetStep(ctx, kCharGen); }

void CharGenStartPlaylist(CommandContext& ctx) { PluginAttachStep(ctx, kCharGen, ObjectKind::kPlaylist); }
void CharGenStartLive(CommandContext& ctx) { PluginAttachStep(ctx, kCharGen, ObjectKind::kLive); }
void CharGenStartRenderer(CommandContext& ctx) { PluginAttachStep(ctx, kCharGen, ObjectKind::kRenderer); }
void CharGenStartPreview(CommandContext& ctx) { PluginAttachStep(ctx, kCharGen, ObjectKind::kPreview); }
void CharGenStartWriter(CommandContext& ctx) { PluginAttachStep(ctx, kCharGen, ObjectKind::kWriter); }
void CharGenStartMixer(CommandContext& ctx) { PluginAttachStep(ctx, kCharGen, ObjectKind::kMixer); }

void CharGenItemScheduleAdd(CommandContext& ctx) {
  ItemRequest r = ReadItem(ctx);
  const EngineRequest& q = ctx.request;
  CComBSTR timeline = BstrFromUtf8(q.GetParamString("TimelineIdent"));
  CComBSTR params = BstrFromUtf8(q.GetParamString("Params"));
  CG_SCHEDULE_TIMES times;
  std::memset(&times, 0, sizeof times);  // the padding too: the record is read byte by byte
  times.dblScheduledTime = q.GetParamFloat("ScheduledTime");
  times.dblShowTime = q.GetParamFloat("ShowTime");
  times.dblIntroTime = q.GetParamFloat("IntroTime");
  times.dblExitTime = q.GetParamFloat("ExitTime");
  times.nShowHide = q.GetParamBoolean("ShowHide") ? 1 : 0;
  CheckResult(CharGen<IKVCharGenSchedule>(ctx, r.id)->ScheduleItemAdd(timeline, r.ident, params, &times),
              "ScheduleItemAdd");
  ctx.request.reply.Set(600);
}

void CharGenItemScheduleStart(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  CComBSTR timeline = BstrFromUtf8(ctx.request.GetParamString("TimelineIdent"));
  CheckResult(CharGen<IKVCharGenSchedule>(ctx, id)->ScheduleStart(timeline, 0, 0, 0), "ScheduleStart");
  ctx.request.reply.Set(600);
}

// Removes entry 0 as often as the timeline had entries.
void CharGenItemScheduleClear(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  CComBSTR timeline = BstrFromUtf8(ctx.request.GetParamString("TimelineIdent"));
  LONG count = 0;
  CheckResult(CharGen<IKVCharGenSchedule>(ctx, id)->ScheduleCountGet(timeline, &count), "ScheduleCountGet");
  for (LONG i = 0; i < count; ++i)
    CheckResult(CharGen<IKVCharGenSchedule>(ctx, id)->ScheduleItemRemove(timeline, 0), "ScheduleItemRemove");
  ctx.request.reply.Set(600);
}

// ---------------------------------------------------------------- items

// The out identifier of the adds is the character generator's to fill; the
// host does not read it back, only frees it.
void CharGenItemAdd(CommandContext& ctx) {
  ItemRequest r = ReadItem(ctx);
  CComBSTR item = BstrFromUtf8(ctx.request.GetParamString("Item"));
  CheckResult(CharGen<IKVCharGen>(ctx, r.id)->CGItemAdd(item, 0, 0, 0, 0, &r.ident.m_str), "CGItemAdd");
  ctx.server.AddClientObject(ctx.request, r.id);
  ctx.request.reply.Set(600);
}

void CharGenItemAddText(CommandContext& ctx) {
  ItemRequest r = ReadItem(ctx);
  const EngineRequest& q = ctx.request;
  CComBSTR text = BstrFromUtf8(q.GetParamString("TextString"));
  CComBSTR face = BstrFromUtf8(q.GetParamString("FontFace"));
  CG_TEXT_PROPS props{};
  props.bsTextString = text;
  props.bsFontFace = face;
  props.eTextType = q.GetParamInteger("TextType");
  props.nFontHeight = q.GetParamInteger("FontHeight");
  props.dblOutlineWidth = q.GetParamInteger("OutlineWidth");
  CheckResult(CharGen<IKVCharGen>(ctx, r.id)->CGTextItemAdd(&props, 0, 0, 0, 0, &r.ident.m_str), "CGTextItemAdd");
  ctx.server.AddClientObject(ctx.request, r.id);
  ctx.request.reply.Set(600);
}

// The item's record with the new text; the texts the character generator
// returned in it are freed.
void CharGenItemUpdateText(CommandContext& ctx) {
  ItemRequest r = ReadItem(ctx);
  CComBSTR text = BstrFromUtf8(ctx.request.GetParamString("TextString"));
  CComPtr<IKVCharGen> cg = CharGen<IKVCharGen>(ctx, r.id);
  CG_TEXT_PROPS props{};
  HRESULT hr = cg->CGTextPropsGet(r.ident, &props);
  CComBSTR oldText, face;
  oldText.Attach(props.bsTextString);
  face.Attach(props.bsFontFace);
  CheckResult(hr, "CGTextPropsGet");
  props.bsTextString = text;
  props.bsFontFace = face;
  CheckResult(cg->CGTextPropsSet(r.ident, &props, 0, 0), "CGTextPropsSet");
  ctx.server.AddClientObject(ctx.request, r.id);
  ctx.request.reply.Set(600);
}

// A client's text inside a single-quoted XML attribute value.
std::string XmlAttributeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Every floating-point exception masked for one call into the character
// generator; afterwards the mask the server saved at its creation.
class MaskedFpExceptions {
 public:
  explicit MaskedFpExceptions(uint32_t restore) : restore_(restore) {
    _mm_setcsr(_mm_getcsr() | kFpExceptionMaskBits);
  }
  ~MaskedFpExceptions() { _mm_setcsr((_mm_getcsr() & ~kFpExceptionMaskBits) | restore_); }
  MaskedFpExceptions(const MaskedFpExceptions&) = delete;
  MaskedFpExceptions& operator=(const MaskedFpExceptions&) = delete;

 private:
  uint32_t restore_;
};

void CharGenItemAddTicker(CommandContext& ctx) {
  ItemRequest r = ReadItem(ctx);
  const EngineRequest& q = ctx.request;
  const std::string type = q.GetParamString("TickerType");
  const std::string speed = q.GetParamString("TickerSpeed");
  const bool background = q.GetParamBoolean("Background");
  const std::string color1 = q.GetParamString("BackgroundColor1");
  const std::string color2 = q.GetParamString("BackgroundColor2");
  const std::string face = q.GetParamString("FontFace");
  const std::string fontColor = q.GetParamString("FontColor");
  std::string description =
      "<cg-item><ticker type='" + XmlAttributeText(type) + "' speed='-" + XmlAttributeText(speed) + ".0'/>";
  if (background)
    description += "<graphics color='" + XmlAttributeText(color2) + "-" + XmlAttributeText(color1) + "-" +
                   XmlAttributeText(color2) + "'/>";
  description += "<default-text face='" + XmlAttributeText(face) + "' color='" + XmlAttributeText(fontColor) +
                 "'/></cg-item>";
  CComBSTR text = BstrFromUtf8(description);
  CComPtr<IKVCharGen> cg = CharGen<IKVCharGen>(ctx, r.id);
  HRESULT hr;
  {
    MaskedFpExceptions masked(ctx.server.ExceptionMask());
    hr = cg->CGTickerAdd(text, 0, 0, 0, 0, 0, 0, &r.ident.m_str);
  }
  CheckResult(hr, "CGTickerAdd");
  ctx.server.AddClientObject(ctx.request, r.id);
  ctx.request.reply.Set(600);
}

// The four characters \r\n of the text become a line break.
void CharGenItemAddTickerContent(CommandContext& ctx) {
  ItemRequest r = ReadItem(ctx);
  std::string content = ctx.request.GetParamString("TextString");
  for (size_t at = content.find("\\r\\n"); at != std::string::npos; at = content.find("\\r\\n", at + 2))
    content.replace(at, 4, "\r\n");
  CComBSTR text = BstrFromUtf8(content);
  CComPtr<IKVCharGen> cg = CharGen<IKVCharGen>(ctx, r.id);
  HRESULT hr;
  {
    MaskedFpExceptions masked(ctx.server.ExceptionMask());
    hr = cg->CGTickerContentAdd(r.ident, text, CComBSTR(u"remove-all"));
  }
  CheckResult(hr, "CGTickerContentAdd");
  ctx.request.reply.Set(600);
}

LONG ItemCount(IKVCharGen* cg) {
  LONG count = 0;
  CheckResult(cg->CGItemsCountGet(&count), "CGItemsCountGet");
  return count;
}

CComBSTR ItemIdent(IKVCharGen* cg, LONG index) {
  CComBSTR ident;
  CheckResult(cg->CGItemIdentGet(index, &ident), "CGItemIdentGet");
  return ident;
}

void CharGenItemGetList(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  CComPtr<IKVCharGen> cg = CharGen<IKVCharGen>(ctx, id);
  const LONG count = ItemCount(cg);
  std::vector<std::string> lines;
  for (LONG i = 0; i < count; ++i) lines.push_back("Item=" + UrlEncode(Utf8FromBstr(ItemIdent(cg, i))));
  SetListReply(ctx.request.reply, lines);
}

void CharGenItemGetListCount(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  ctx.request.reply.Set(600, std::to_string(ItemCount(CharGen<IKVCharGen>(ctx, id))));
}

void CharGenItemDelete(CommandContext& ctx) {
  ItemRequest r = ReadItem(ctx);
  CheckResult(CharGen<IKVCharGen>(ctx, r.id)->CGItemDelete(r.ident, 0), "CGItemDelete");
  ctx.request.reply.Set(600);
}

// Deletes the first item as often as there were items.
void CharGenItemDeleteAll(CommandContext& ctx) {
  const int32_t id = ReadId(ctx);
  CComPtr<IKVCharGen> cg = CharGen<IKVCharGen>(ctx, id);
  const LONG count = ItemCount(cg);
  for (LONG i = 0; i < count; ++i) CheckResult(cg->CGItemDelete(ItemIdent(cg, 0), 0), "CGItemDelete");
  ctx.request.reply.Set(600);
}

// Exact comparison of the identifiers as the character generator gives them.
void CharGenItemExists(CommandContext& ctx) {
  ItemRequest r = ReadItem(ctx);
  CComPtr<IKVCharGen> cg = CharGen<IKVCharGen>(ctx, r.id);
  const LONG count = ItemCount(cg);
  const std::u16string_view wanted(r.ident.m_str ? r.ident.m_str : u"", r.ident.Length());
  bool found = false;
  for (LONG i = 0; i < count && !found; ++i) {
    CComBSTR ident = ItemIdent(cg, i);
    found = std::u16string_view(ident.m_str ? ident.m_str : u"", ident.Length()) == wanted;
  }
  ctx.request.reply.Set(600, FormatBool(found));
}

void ShowItem(CommandContext& ctx, LONG show) {
  ItemRequest r = ReadItem(ctx);
  const int32_t fade = ctx.request.GetParamInteger("Fade");
  CheckResult(CharGen<IKVCharGen>(ctx, r.id)->CGItemShow(r.ident, show, fade), "CGItemShow");
  ctx.request.reply.Set(600);
}
void CharGenItemShow(CommandContext& ctx) { ShowItem(ctx, 1); }
void CharGenItemHide(CommandContext& ctx) { ShowItem(ctx, 0); }

CG_ITEM_INFO ItemInfo(IKVCharGen* cg, BSTR ident) {
  CG_ITEM_INFO info{};
  CComBSTR text;
  CheckResult(cg->CGItemInfoGet(ident, &text, &info), "CGItemInfoGet");
  return info;
}

void CharGenItemVisible(CommandContext& ctx) {
  ItemRequest r = ReadItem(ctx, false);
  ctx.request.reply.Set(600, FormatBool(ItemInfo(CharGen<IKVCharGen>(ctx, r.id), r.ident).bShown == 1));
}

void SetPosition(IKVCharGen* cg, BSTR ident, int32_t x, int32_t y) {
  CheckResult(cg->CGItemPositionSet(ident, x, y, 0, 0), "CGItemPositionSet");
}

void CharGenItemSetPosition(CommandContext& ctx) {
  ItemRequest r = ReadItem(ctx);
  const int32_t x = ctx.request.GetParamInteger("PosX");
  const int32_t y = ctx.request.GetParamInteger("PosY");
  SetPosition(CharGen<IKVCharGen>(ctx, r.id), r.ident, x, y);
  ctx.request.reply.Set(600);
}

void CharGenItemSetRate(CommandContext& ctx) {
  ItemRequest r = ReadItem(ctx);
  const bool original = ctx.request.GetParamBoolean("UseOriginal");
  const double rate = ctx.request.GetParamFloat("Rate");
  CheckResult(CharGen<IKVCharGen>(ctx, r.id)->CGItemRateSet(r.ident, original ? 1 : 0, rate), "CGItemRateSet");
  ctx.request.reply.Set(600);
}

void CharGenItemGetAnchor(CommandContext& ctx) {
  ItemRequest r = ReadItem(ctx);
  LONG item = 0, screen = 0;
  CheckResult(CharGen<IKVCharGen>(ctx, r.id)->CGItemAnchorGet(r.ident, &item, &screen), "CGItemAnchorGet");
  ctx.request.reply.Set(600, "AnchorItem=" + std::to_string(static_cast<uint32_t>(item)) +
                                 " AnchorScreen=" + std::to_string(static_cast<uint32_t>(screen)));
}

// The 3-by-3 grid 1..9 (row by row from the top left) as left 1, right 2,
// top 4, bottom 8, centre 0; other values pass unchanged.
LONG AnchorCode(int32_t given) {
  static constexpr LONG kGrid[] = {5, 4, 6, 1, 0, 2, 9, 8, 10};
  return given >= 1 && given <= 9 ? kGrid[given - 1] : given;
}

void CharGenItemSetAnchor(CommandContext& ctx) {
  ItemRequest r = ReadItem(ctx);
  const int32_t item = ctx.request.GetParamInteger("AnchorItem");
  const int32_t screen = ctx.request.GetParamInteger("AnchorScreen");
  CheckResult(CharGen<IKVCharGen>(ctx, r.id)->CGItemAnchorSet(r.ident, AnchorCode(item), AnchorCode(screen)),
              "CGItemAnchorSet");
  ctx.request.reply.Set(600);
}

void CharGenItemGetSize(CommandContext& ctx) {
  ItemRequest r = ReadItem(ctx);
  const CG_ITEM_INFO info = ItemInfo(CharGen<IKVCharGen>(ctx, r.id), r.ident);
  ctx.request.reply.Set(600, "Width=" + std::to_string(info.nWidth) + " Height=" + std::to_string(info.nHeight));
}

// The new size, then the item's record written back with its size flag.
void UpdateSize(IKVCharGen* cg, BSTR ident, int32_t width, int32_t height) {
  CheckResult(cg->CGItemSizeSet(ident, width, height, 0, 0), "CGItemSizeSet");
  CG_ITEM_INFO info = ItemInfo(cg, ident);
  info.bSizeChanged = 1;
  CheckResult(cg->CGItemInfoSet(ident, &info, 0), "CGItemInfoSet");
}

void CharGenItemSetSize(CommandContext& ctx) {
  ItemRequest r = ReadItem(ctx);
  const int32_t width = ctx.request.GetParamInteger("SizeX");
  const int32_t height = ctx.request.GetParamInteger("SizeY");
  UpdateSize(CharGen<IKVCharGen>(ctx, r.id), r.ident, width, height);
  ctx.request.reply.Set(600);
}

void CharGenItemSetSizePosition(CommandContext& ctx) {
  ItemRequest r = ReadItem(ctx);
  const EngineRequest& q = ctx.request;
  const int32_t x = q.GetParamInteger("PosX"), y = q.GetParamInteger("PosY");
  const int32_t width = q.GetParamInteger("SizeX"), height = q.GetParamInteger("SizeY");
  CComPtr<IKVCharGen> cg = CharGen<IKVCharGen>(ctx, r.id);
  SetPosition(cg, r.ident, x, y);
  UpdateSize(cg, r.ident, width, height);
  ctx.request.reply.Set(600);
}

void CharGenItemSetAlpha(CommandContext& ctx) {
  ItemRequest r = ReadItem(ctx);
  const int32_t alpha = ctx.request.GetParamInteger("Alpha");
  CheckResult(CharGen<IKVCharGen>(ctx, r.id)->CGItemAlphaSet(r.ident, alpha, 0), "CGItemAlphaSet");
  ctx.request.reply.Set(600);
}

void CharGenItemSetBackground(CommandContext& ctx) {
  ItemRequest r = ReadItem(ctx);
  const int32_t background = ctx.request.GetParamInteger("Background");
  CheckResult(CharGen<IKVCharGen>(ctx, r.id)->CGItemBackgroundSet(r.ident, background, 0), "CGItemBackgroundSet");
  ctx.request.reply.Set(600);
}

void CharGenItemSetMovement(CommandContext& ctx) {
  ItemRequest r = ReadItem(ctx);
  CG_MOVEMENT movement{ctx.request.GetParamFloat("XSpeed"), ctx.request.GetParamFloat("YSpeed")};
  CheckResult(CharGen<IKVCharGen>(ctx, r.id)->CGItemMovementSet(r.ident, &movement), "CGItemMovementSet");
  ctx.request.reply.Set(600);
}

void CharGenItemZOrderSet(CommandContext& ctx) {
  ItemRequest r = ReadItem(ctx);
  const int32_t order = ctx.request.GetParamInteger("ZOrder");
  CheckResult(CharGen<IKVCharGen>(ctx, r.id)->CGItemZOrderSet(r.ident, order), "CGItemZOrderSet");
  ctx.request.reply.Set(600);
}

void CharGenItemPropSet(CommandContext& ctx) {
  ItemRequest r = ReadItem(ctx);
  CComBSTR key = BstrFromUtf8(ctx.request.GetParamString("Key"));
  CComBSTR value = BstrFromUtf8(ctx.request.GetParamString("Value"));
  CheckResult(CharGen<IKVCharGen>(ctx, r.id)->CGItemPropSet(r.ident, key, value, 0, 0), "CGItemPropSet");
  ctx.request.reply.Set(600);
}

void CharGenItemPropGet(CommandContext& ctx) {
  ItemRequest r = ReadItem(ctx);
  CComBSTR key = BstrFromUtf8(ctx.request.GetParamString("Key"));
  CComBSTR value;
  CheckResult(CharGen<IKVCharGen>(ctx, r.id)->CGItemPropGet(r.ident, key, &value), "CGItemPropGet");
  SetWideReply(ctx.request.reply, 600, std::move(value));
}

void FlashCall(CommandContext& ctx, const ItemRequest& r, const std::string& call) {
  CComBSTR result;
  CheckResult(CharGen<IKVCharGen>(ctx, r.id)->CGItemFlashCall(r.ident, BstrFromUtf8(call), &result),
              "CGItemFlashCall");
}

void CharGenItemFlashCall(CommandContext& ctx) {
  ItemRequest r = ReadItem(ctx);
  const std::string call = ctx.request.GetParamString("Call");
  if (!call.empty()) FlashCall(ctx, r, call);
  ctx.request.reply.Set(600);
}

constexpr size_t kCallFileLimit = 1 << 20;

// The text of a call file as UTF-8: a regular file (opened without
// blocking, so a FIFO is refused rather than waited on) of at most 1 MiB,
// decoded by its byte-order mark (UTF-8, UTF-16 little- or big-endian),
// else read as UTF-8.
std::string ReadCallFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.Get() < 0) throw EngineError("Cannot read the file \"" + LogSafeText(path) + "\"");
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw EngineError("Not a regular file: \"" + LogSafeText(path) + "\"");
  if (static_cast<uint64_t>(st.st_size) > kCallFileLimit) throw EngineError("The file is larger than 1 MiB");
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EngineError("Cannot read the file \"" + LogSafeText(path) + "\"");
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    if (bytes.size() > kCallFileLimit) throw EngineError("The file is larger than 1 MiB");
  }
  const auto starts = [&](std::string_view mark) { return bytes.compare(0, mark.size(), mark) == 0; };
  if (starts("\xEF\xBB\xBF")) return bytes.substr(3);
  const bool little = starts("\xFF\xFE"), big = starts("\xFE\xFF");
  if (!little && !big) return bytes;
  std::u16string wide;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    const auto lo = static_cast<unsigned char>(bytes[little ? i : i + 1]);
    const auto hi = static_cast<unsigned char>(bytes[little ? i + 1 : i]);
    wide += static_cast<char16_t>(lo | (hi << 8));
  }
  return Utf16ToUtf8(wide);
}

// Call with every "%60" replaced by the file's text; an empty Call or Item,
// or an empty file, calls nothing.
void CharGenItemFlashCallFile(CommandContext& ctx) {
  ItemRequest r = ReadItem(ctx);
  const std::string call = ctx.request.GetParamString("Call");
  const std::string path = ctx.request.GetParamString("Item");
  CharGen<IKVCharGen>(ctx, r.id);  // the ID is checked before the file is read
  if (call.empty() || path.empty()) return ctx.request.reply.Set(600);
  const std::string text = ReadCallFile(path);
  if (text.empty()) return ctx.request.reply.Set(600);
  std::string script;
  for (size_t from = 0;;) {
    const size_t at = call.find("%60", from);
    script.append(call, from, at == std::string::npos ? std::string::npos : at - from);
    if (at == std::string::npos) break;
    script += text;
    from = at + 3;
  }
  FlashCall(ctx, r, script);
  ctx.request.reply.Set(600);
}

const CommandEntry kCharGenCommands[] = {
    {"CharGenCreate", CharGenCreate},
    {"CharGenClose", CharGenClose},
    {"CharGenExists", CharGenExists},
    {"CharGenPropSet", CharGenPropSet},
    {"CharGenPropGet", CharGenPropGet},
    {"CharGenStartPlaylist", CharGenStartPlaylist},
    {"CharGenStartLive", CharGenStartLive},
    {"CharGenStartRenderer", CharGenStartRenderer},
    {"CharGenStartPreview", CharGenStartPreview},
    {"CharGenStartWriter", CharGenStartWriter},
    {"CharGenStartMixer", CharGenStartMixer},
    {"CharGenItemScheduleAdd", CharGenItemScheduleAdd},
    {"CharGenItemScheduleStart", CharGenItemScheduleStart},
    {"CharGenItemScheduleClear", CharGenItemScheduleClear},
    {"CharGenItemAdd", CharGenItemAdd},
    {"CharGenItemAddText", CharGenItemAddText},
    {"CharGenItemUpdateText", CharGenItemUpdateText},
    {"CharGenItemAddTicker", CharGenItemAddTicker},
    {"CharGenItemAddTickerContent", CharGenItemAddTickerContent},
    {"CharGenItemGetList", CharGenItemGetList},
    {"CharGenItemGetListCount", CharGenItemGetListCount},
    {"CharGenItemDelete", CharGenItemDelete},
    {"CharGenItemDeleteAll", CharGenItemDeleteAll},
    {"CharGenItemExists", CharGenItemExists},
    {"CharGenItemShow", CharGenItemShow},
    {"CharGenItemHide", CharGenItemHide},
    {"CharGenItemVisible", CharGenItemVisible},
    {"CharGenItemSetPosition", CharGenItemSetPosition},
    {"CharGenItemSetRate", CharGenItemSetRate},
    {"CharGenItemGetAnchor", CharGenItemGetAnchor},
    {"CharGenItemSetAnchor", CharGenItemSetAnchor},
    {"CharGenItemGetSize", CharGenItemGetSize},
    {"CharGenItemSetSize", CharGenItemSetSize},
    {"CharGenItemSetSizePosition", CharGenItemSetSizePosition},
    {"CharGenItemSetAlpha", CharGenItemSetAlpha},
    {"CharGenItemSetBackground", CharGenItemSetBackground},
    {"CharGenItemSetMovement", CharGenItemSetMovement},
    {"CharGenItemZOrderSet", CharGenItemZOrderSet},
    {"CharGenItemPropSet", CharGenItemPropSet},
    {"CharGenItemPropGet", CharGenItemPropGet},
    {"CharGenItemFlashCall", CharGenItemFlashCall},
    {"CharGenItemFlashCallFile", CharGenItemFlashCallFile},
};
static_assert(std::size(kCharGenCommands) == 42);

}  // namespace

CommandFamily CharGenFamily() { return {"CharGen", kCharGenCommands, std::size(kCharGenCommands)}; }

}  // namespace caldre::host
