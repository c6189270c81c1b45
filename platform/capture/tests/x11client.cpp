#include "x11client.h"

#include <xcb/randr.h>
#include <xcb/render.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <cstring>

namespace caldre::capture::test {

namespace {
void FillRect(xcb_connection_t* c, xcb_drawable_t d, xcb_gcontext_t gc, uint32_t colour, int x, int y, int w, int h) {
  xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
  xcb_rectangle_t r{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(w),
                    static_cast<uint16_t>(h)};
  xcb_poly_fill_rectangle(c, d, gc, 1, &r);
}
}  // namespace

TestClient::TestClient(const std::string& display) {
  c_ = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c_)) return;
  screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  root_ = screen_->root;
  free(xcb_test_get_version_reply(c_, xcb_test_get_version(c_, 2, 2), nullptr));
}

TestClient::~TestClient() {
  if (c_) xcb_disconnect(c_);
}

xcb_atom_t TestClient::Atom(const char* name) {
  auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  free(r);
  return a;
}

xcb_window_t TestClient::Create(const WindowSpec& s) {
  // The picture lives in a background pixmap: the server repaints it on
  // every exposure, so covered and redirected windows stay right.
  xcb_pixmap_t pix = xcb_generate_id(c_);
  xcb_create_pixmap(c_, screen_->root_depth, pix, root_, static_cast<uint16_t>(s.width),
                    static_cast<uint16_t>(s.height));
  xcb_gcontext_t gc = xcb_generate_id(c_);
  xcb_create_gc(c_, gc, pix, 0, nullptr);
  if (s.quadrants) {
    int hw = s.width / 2, hh = s.height / 2;
    FillRect(c_, pix, gc, kQuadrant[0], 0, 0, hw, hh);
    FillRect(c_, pix, gc, kQuadrant[1], hw, 0, s.width - hw, hh);
    FillRect(c_, pix, gc, kQuadrant[2], 0, hh, hw, s.height - hh);
    FillRect(c_, pix, gc, kQuadrant[3], hw, hh, s.width - hw, s.height - hh);
  } else {
    FillRect(c_, pix, gc, s.colour, 0, 0, s.width, s.height);
  }
  xcb_free_gc(c_, gc);

  xcb_window_t w = xcb_generate_id(c_);
  uint32_t values[] = {static_cast<uint32_t>(pix), s.overrideRedirect ? 1u : 0u};
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, static_cast<int16_t>(s.x), static_cast<int16_t>(s.y),
                    static_cast<uint16_t>(s.width), static_cast<uint16_t>(s.height), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                    XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values);
  pixmaps_.push_back(pix);
  if (!s.title.empty()) {
    if (s.netWmName)
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, Atom("_NET_WM_NAME"), Atom("UTF8_STRING"), 8,
                          static_cast<uint32_t>(s.title.size()), s.title.data());
    else
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                          static_cast<uint32_t>(s.title.size()), s.title.data());
  }
  if (!s.type.empty()) {
    xcb_atom_t t = Atom(s.type.c_str());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, Atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &t);
  }
  if (s.hidden) {
    xcb_atom_t h = Atom("_NET_WM_STATE_HIDDEN");
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, Atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1, &h);
  }
  if (s.map) xcb_map_window(c_, w);
  Sync();
  return w;
}

void TestClient::Map(xcb_window_t w) {
  xcb_map_window(c_, w);
  Sync();
}
void TestClient::Unmap(xcb_window_t w) {
  xcb_unmap_window(c_, w);
  Sync();
}
void TestClient::Destroy(xcb_window_t w) {
  xcb_destroy_window(c_, w);
  Sync();
}
void TestClient::MoveResize(xcb_window_t w, int x, int y, int width, int height) {
  uint32_t v[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(width),
                  static_cast<uint32_t>(height)};
  xcb_configure_window(c_, w,
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                       v);
  Sync();
}

void TestClient::Paint(xcb_window_t w, uint32_t colour) {
  xcb_change_window_attributes(c_, w, XCB_CW_BACK_PIXEL, &colour);
  xcb_clear_area(c_, 0, w, 0, 0, 0, 0);
  Sync();
}

void TestClient::Fill(xcb_window_t w, int x, int y, int width, int height, uint32_t colour) {
  xcb_gcontext_t gc = xcb_generate_id(c_);
  xcb_create_gc(c_, gc, w, 0, nullptr);
  FillRect(c_, w, gc, colour, x, y, width, height);
  xcb_free_gc(c_, gc);
  Sync();
}

void TestClient::Focus(xcb_window_t w) {
  xcb_set_input_focus(c_, XCB_INPUT_FOCUS_NONE, w, XCB_CURRENT_TIME);
  Sync();
}

void TestClient::SetTestCursor(xcb_window_t w) {
  free(xcb_render_query_version_reply(c_, xcb_render_query_version(c_, 0, 11), nullptr));
  auto* formats = xcb_render_query_pict_formats_reply(c_, xcb_render_query_pict_formats(c_), nullptr);
  xcb_render_pictformat_t argb = 0;
  for (auto it = xcb_render_query_pict_formats_formats_iterator(formats); it.rem; xcb_render_pictforminfo_next(&it)) {
    if (it.data->depth == 32 && it.data->type == XCB_RENDER_PICT_TYPE_DIRECT && it.data->direct.alpha_mask == 0xFF &&
        it.data->direct.red_shift == 16)
      argb = it.data->id;
  }
  free(formats);
  const int size = 16;
  std::vector<uint32_t> pixels(size * size);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) pixels[y * size + x] = (x < 8) ? 0xFF00FFFFu : 0x80800000u;  // cyan | half red
  xcb_pixmap_t pix = xcb_generate_id(c_);
  xcb_create_pixmap(c_, 32, pix, root_, size, size);
  xcb_gcontext_t gc = xcb_generate_id(c_);
  xcb_create_gc(c_, gc, pix, 0, nullptr);
  xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, pix, gc, size, size, 0, 0, 0, 32, size * size * 4,
                reinterpret_cast<const uint8_t*>(pixels.data()));
  xcb_render_picture_t pic = xcb_generate_id(c_);
  xcb_render_create_picture(c_, pic, pix, argb, 0, nullptr);
  xcb_cursor_t cursor = xcb_generate_id(c_);
  xcb_render_create_cursor(c_, cursor, pic, 2, 3);
  xcb_change_window_attributes(c_, w, XCB_CW_CURSOR, &cursor);
  xcb_render_free_picture(c_, pic);
  xcb_free_gc(c_, gc);
  xcb_free_pixmap(c_, pix);
  Sync();
}

void TestClient::SetMonitors(const std::vector<RECT>& rects) {
  // xcb_randr_set_monitor of libxcb 1.15 sends a broken request: build it by
  // hand (window, then a MONITORINFO without outputs).
  free(xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_randr_id);
  int index = 0;
  for (const RECT& r : rects) {
    std::string name = "TEST-" + std::to_string(index);
    struct {
      uint8_t major, minor;
      uint16_t length;
      uint32_t window;
      uint32_t name;
      uint8_t primary, automatic;
      uint16_t noutputs;
      int16_t x, y;
      uint16_t width, height;
      uint32_t mmWidth, mmHeight;
    } req{};
    static_assert(sizeof req == 32);
    req.major = ext->major_opcode;
    req.minor = 43;  // RRSetMonitor
    req.length = sizeof req / 4;
    req.window = root_;
    req.name = Atom(name.c_str());
    req.primary = index == 0;
    req.x = static_cast<int16_t>(r.left);
    req.y = static_cast<int16_t>(r.top);
    req.width = static_cast<uint16_t>(r.right - r.left);
    req.height = static_cast<uint16_t>(r.bottom - r.top);
    req.mmWidth = req.width / 4;
    req.mmHeight = req.height / 4;
    // Sent as it stands (XCB_REQUEST_RAW); XCB wants two spare iovecs in
    // front of the data for its own use.
    iovec parts[3] = {{nullptr, 0}, {nullptr, 0}, {&req, sizeof req}};
    xcb_protocol_request_t proto{};
    proto.count = 1;
    proto.ext = nullptr;
    proto.opcode = req.major;
    proto.isvoid = 1;
    xcb_send_request(c_, XCB_REQUEST_RAW, &parts[2], &proto);
    ++index;
  }
  Sync();
}

void TestClient::Sync() {
  free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

void TestClient::MoveTo(int x, int y) {
  xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), 0);
  Sync();
}

void TestClient::Button(int button, bool press) {
  xcb_test_fake_input(c_, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<uint8_t>(button),
                      XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  Sync();
}

uint8_t TestClient::KeycodeOf(const char* keysymName) {
  xkb_keysym_t sym = xkb_keysym_from_name(keysymName, XKB_KEYSYM_NO_FLAGS);
  const xcb_setup_t* setup = xcb_get_setup(c_);
  auto* map = xcb_get_keyboard_mapping_reply(
      c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1), nullptr);
  uint8_t code = 0;
  if (map) {
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    int per = map->keysyms_per_keycode;
    int count = xcb_get_keyboard_mapping_keysyms_length(map) / per;
    for (int k = 0; k < count && !code; ++k)
      for (int l = 0; l < per && l < 2; ++l)
        if (syms[k * per + l] == sym) code = static_cast<uint8_t>(setup->min_keycode + k);
    free(map);
  }
  return code;
}

void TestClient::Key(const char* keysymName, bool press) {
  xcb_test_fake_input(c_, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, KeycodeOf(keysymName), XCB_CURRENT_TIME, XCB_NONE,
                      0, 0, 0);
  Sync();
}

void TestClient::Remap(const char* from, const char* to) {
  uint8_t code = KeycodeOf(from);
  xcb_keysym_t sym = xkb_keysym_from_name(to, XKB_KEYSYM_NO_FLAGS);
  xcb_keysym_t syms[2] = {sym, sym};
  xcb_change_keyboard_mapping(c_, 1, code, 2, syms);
  Sync();
}

}  // namespace caldre::capture::test
