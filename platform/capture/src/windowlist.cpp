#include "capture/windowlist.h"

#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/res.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include <win32/text.h>

namespace caldre::capture {

namespace {

// A property read as bytes (at most `maxWords` 32-bit words); its type in
// *type. Empty when it is absent or the window is gone.
std::string PropertyBytes(Connection& c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t* type = nullptr,
                          uint32_t maxWords = 1024) {
  if (type) *type = XCB_ATOM_NONE;
  if (prop == XCB_ATOM_NONE) return {};
  auto cookie = xcb_get_property(c.get(), 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, maxWords);
  auto reply = c.Reply<xcb_get_property_reply_t>(cookie.sequence);
  if (!reply || reply->type == XCB_ATOM_NONE) return {};
  if (type) *type = reply->type;
  int len = xcb_get_property_value_length(reply.get());
  return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())), len > 0 ? len : 0);
}

std::vector<uint32_t> PropertyWords(Connection& c, xcb_window_t w, xcb_atom_t prop) {
  xcb_atom_t type;
  std::string bytes = PropertyBytes(c, w, prop, &type);
  std::vector<uint32_t> words(bytes.size() / 4);
  if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

std::u16string Title(Connection& c, xcb_window_t w) {
  xcb_atom_t type;
  std::string name = PropertyBytes(c, w, c.Atom("_NET_WM_NAME"), &type);
  if (!name.empty()) return CleanTitle(name, false);
  name = PropertyBytes(c, w, XCB_ATOM_WM_NAME, &type);
  return CleanTitle(name, type == XCB_ATOM_STRING);
}

uint32_t ClientPid(Connection& c, xcb_window_t w) {
  xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  auto cookie = xcb_res_query_client_ids(c.get(), 1, &spec);
  auto reply = c.Reply<xcb_res_query_client_ids_reply_t>(cookie.sequence);
  if (!reply) return 0;
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem; xcb_res_client_id_value_next(&it)) {
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
        xcb_res_client_id_value_value_length(it.data) >= 1)
      return *xcb_res_client_id_value_value(it.data);
  }
  return 0;
}

std::u16string ExecutableOf(uint32_t pid) {
  if (pid == 0) return {};
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/exe", pid);
  char target[PATH_MAX];
  ssize_t n = ::readlink(path, target, sizeof target - 1);
  if (n <= 0) return {};
  std::string_view full(target, static_cast<size_t>(n));
  size_t slash = full.rfind('/');
  std::u16string name = caldre::Utf8ToUtf16(slash == std::string_view::npos ? full : full.substr(slash + 1));
  if (name.size() > kMaxNameUnits) {
    size_t cut = kMaxNameUnits;
    if (name[cut - 1] >= 0xD800 && name[cut - 1] <= 0xDBFF) --cut;
    name.resize(cut);
  }
  return name;
}

}  // namespace

std::u16string CleanTitle(std::string_view bytes, bool latin1) {
  std::u16string text;
  if (latin1) {
    for (unsigned char ch : bytes) text.push_back(ch);
  } else {
    text = caldre::Utf8ToUtf16(bytes);
  }
  std::u16string out;
  for (char16_t ch : text) {
    if (out.size() >= kMaxNameUnits) break;
    if (ch < 0x20 || ch == 0x7F || (ch >= 0x80 && ch < 0xA0)) {
      if (out.size() + 4 > kMaxNameUnits) break;
      static const char hex[] = "0123456789ABCDEF";
      out += u"\\x";
      out.push_back(static_cast<char16_t>(hex[ch >> 4]));
      out.push_back(static_cast<char16_t>(hex[ch & 15]));
      continue;
    }
    out.push_back(ch);
  }
  // Never end inside a surrogate pair.
  if (!out.empty() && out.back() >= 0xD800 && out.back() <= 0xDBFF) out.pop_back();
  return out;
}

HRESULT EnumerateWindows(Connection& c, std::vector<CapturableWindow>* out) {
  out->clear();
  if (c.Broken()) return kErrNoDisplay;
  const xcb_window_t root = c.root();

  std::vector<uint32_t> candidates = PropertyWords(c, root, c.Atom("_NET_CLIENT_LIST"));
  if (candidates.empty()) {
    auto cookie = xcb_query_tree(c.get(), root);
    auto tree = c.Reply<xcb_query_tree_reply_t>(cookie.sequence);
    if (!tree) return c.Broken() ? kErrNoDisplay : kErrTimeout;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    candidates.assign(children, children + xcb_query_tree_children_length(tree.get()));
  }

  const xcb_atom_t hidden = c.Atom("_NET_WM_STATE_HIDDEN");
  const xcb_atom_t state = c.Atom("_NET_WM_STATE");
  const xcb_atom_t windowType = c.Atom("_NET_WM_WINDOW_TYPE");
  const xcb_atom_t skippedTypes[] = {
      c.Atom("_NET_WM_WINDOW_TYPE_DESKTOP"), c.Atom("_NET_WM_WINDOW_TYPE_DOCK"),
      c.Atom("_NET_WM_WINDOW_TYPE_TOOLBAR"), c.Atom("_NET_WM_WINDOW_TYPE_MENU"),
      c.Atom("_NET_WM_WINDOW_TYPE_UTILITY"), c.Atom("_NET_WM_WINDOW_TYPE_SPLASH")};

  for (xcb_window_t w : candidates) {
    if (c.Broken()) return kErrNoDisplay;
    auto attrCookie = xcb_get_window_attributes(c.get(), w);
    auto geoCookie = xcb_get_geometry(c.get(), w);
    auto attr = c.Reply<xcb_get_window_attributes_reply_t>(attrCookie.sequence);
    auto geo = c.Reply<xcb_get_geometry_reply_t>(geoCookie.sequence);
    if (!attr || !geo) continue;  // gone meanwhile
    if (attr->map_state != XCB_MAP_STATE_VIEWABLE || attr->override_redirect) continue;
    if (geo->width < kMinWindowSide || geo->height < kMinWindowSide) continue;
    std::vector<uint32_t> states = PropertyWords(c, w, state);
    if (hidden != XCB_ATOM_NONE && std::find(states.begin(), states.end(), hidden) != states.end()) continue;
    std::vector<uint32_t> types = PropertyWords(c, w, windowType);
    if (!types.empty() && std::find(std::begin(skippedTypes), std::end(skippedTypes), types[0]) !=
                              std::end(skippedTypes) && types[0] != XCB_ATOM_NONE)
      continue;
    CapturableWindow record;
    record.window = w;
    record.title = Title(c, w);
    if (record.title.empty()) continue;
    record.process = ClientPid(c, w);
    record.executable = ExecutableOf(record.process);
    out->push_back(std::move(record));
  }
  return S_OK;
}

HRESULT WindowRect(Connection& c, uint32_t window, RECT* out) {
  *out = RECT{};
  auto geoCookie = xcb_get_geometry(c.get(), window);
  auto posCookie = xcb_translate_coordinates(c.get(), window, c.root(), 0, 0);
  int code = 0, code2 = 0;
  auto geo = c.Reply<xcb_get_geometry_reply_t>(geoCookie.sequence, &code);
  auto pos = c.Reply<xcb_translate_coordinates_reply_t>(posCookie.sequence, &code2);
  if (!geo || !pos) {
    if (code || code2) return kErrNoWindow;
    return c.Broken() ? kErrNoDisplay : kErrTimeout;
  }
  out->left = pos->dst_x;
  out->top = pos->dst_y;
  out->right = pos->dst_x + geo->width;
  out->bottom = pos->dst_y + geo->height;
  return S_OK;
}

HRESULT Monitors(Connection& c, std::vector<Monitor>* out) {
  out->clear();
  bool randr15 = false;
  if (c.Has(&xcb_randr_id)) {
    auto v = c.Reply<xcb_randr_query_version_reply_t>(xcb_randr_query_version(c.get(), 1, 5).sequence);
    randr15 = v && (v->major_version > 1 || v->minor_version >= 5);
  }
  if (randr15) {
    auto cookie = xcb_randr_get_monitors(c.get(), c.root(), 1);
    auto reply = c.Reply<xcb_randr_get_monitors_reply_t>(cookie.sequence);
    if (!reply) return c.Broken() ? kErrNoDisplay : kErrTimeout;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
      Monitor m;
      m.rect = RECT{it.data->x, it.data->y, it.data->x + it.data->width, it.data->y + it.data->height};
      m.primary = it.data->primary != 0;
      auto name = c.Reply<xcb_get_atom_name_reply_t>(xcb_get_atom_name(c.get(), it.data->name).sequence);
      if (name) m.name.assign(xcb_get_atom_name_name(name.get()), xcb_get_atom_name_name_length(name.get()));
      out->push_back(std::move(m));
    }
    if (!out->empty()) return S_OK;
  }
  Monitor whole;
  whole.rect = RECT{0, 0, c.screen()->width_in_pixels, c.screen()->height_in_pixels};
  whole.primary = true;
  out->push_back(whole);
  return S_OK;
}

unsigned OutputsBoundsUnion(const std::vector<Monitor>& monitors, RECT* bounds) {
  if (bounds) {
    for (const Monitor& m : monitors) {
      bounds->left = std::min(bounds->left, m.rect.left);
      bounds->top = std::min(bounds->top, m.rect.top);
      bounds->right = std::max(bounds->right, m.rect.right);
      bounds->bottom = std::max(bounds->bottom, m.rect.bottom);
    }
  }
  return static_cast<unsigned>(monitors.size());
}

unsigned OutputsBoundsGet(Connection& c, RECT* bounds) {
  std::vector<Monitor> monitors;
  if (FAILED(Monitors(c, &monitors))) return 0;
  return OutputsBoundsUnion(monitors, bounds);
}

}  // namespace caldre::capture
