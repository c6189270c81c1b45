#include "keys.h"

#include <xkbcommon/xkbcommon-keysyms.h>

namespace caldre::browser {

namespace {

struct Entry {
  int vk;
  uint32_t plain, shifted;
};

// Keys whose keysym does not depend on the letter case rules.
constexpr Entry kTable[] = {
    {0x08, XKB_KEY_BackSpace, XKB_KEY_BackSpace},
    {0x09, XKB_KEY_Tab, XKB_KEY_ISO_Left_Tab},
    {0x0C, XKB_KEY_Clear, XKB_KEY_Clear},
    {0x0D, XKB_KEY_Return, XKB_KEY_Return},
    {0x13, XKB_KEY_Pause, XKB_KEY_Pause},
    {0x14, XKB_KEY_Caps_Lock, XKB_KEY_Caps_Lock},
    {0x1B, XKB_KEY_Escape, XKB_KEY_Escape},
    {0x20, XKB_KEY_space, XKB_KEY_space},
    {0x21, XKB_KEY_Page_Up, XKB_KEY_Page_Up},
    {0x22, XKB_KEY_Page_Down, XKB_KEY_Page_Down},
    {0x23, XKB_KEY_End, XKB_KEY_End},
    {0x24, XKB_KEY_Home, XKB_KEY_Home},
    {0x25, XKB_KEY_Left, XKB_KEY_Left},
    {0x26, XKB_KEY_Up, XKB_KEY_Up},
    {0x27, XKB_KEY_Right, XKB_KEY_Right},
    {0x28, XKB_KEY_Down, XKB_KEY_Down},
    {0x2C, XKB_KEY_Print, XKB_KEY_Print},
    {0x2D, XKB_KEY_Insert, XKB_KEY_Insert},
    {0x2E, XKB_KEY_Delete, XKB_KEY_Delete},
    {0x30, XKB_KEY_0, XKB_KEY_parenright},
    {0x31, XKB_KEY_1, XKB_KEY_exclam},
    {0x32, XKB_KEY_2, XKB_KEY_at},
    {0x33, XKB_KEY_3, XKB_KEY_numbersign},
    {0x34, XKB_KEY_4, XKB_KEY_dollar},
    {0x35, XKB_KEY_5, XKB_KEY_percent},
    {0x36, XKB_KEY_6, XKB_KEY_asciicircum},
    {0x37, XKB_KEY_7, XKB_KEY_ampersand},
    {0x38, XKB_KEY_8, XKB_KEY_asterisk},
    {0x39, XKB_KEY_9, XKB_KEY_parenleft},
    {0x5D, XKB_KEY_Menu, XKB_KEY_Menu},
    {0x60, XKB_KEY_KP_0, XKB_KEY_KP_0},
    {0x61, XKB_KEY_KP_1, XKB_KEY_KP_1},
    {0x62, XKB_KEY_KP_2, XKB_KEY_KP_2},
    {0x63, XKB_KEY_KP_3, XKB_KEY_KP_3},
    {0x64, XKB_KEY_KP_4, XKB_KEY_KP_4},
    {0x65, XKB_KEY_KP_5, XKB_KEY_KP_5},
    {0x66, XKB_KEY_KP_6, XKB_KEY_KP_6},
    {0x67, XKB_KEY_KP_7, XKB_KEY_KP_7},
    {0x68, XKB_KEY_KP_8, XKB_KEY_KP_8},
    {0x69, XKB_KEY_KP_9, XKB_KEY_KP_9},
    {0x6A, XKB_KEY_KP_Multiply, XKB_KEY_KP_Multiply},
    {0x6B, XKB_KEY_KP_Add, XKB_KEY_KP_Add},
    {0x6D, XKB_KEY_KP_Subtract, XKB_KEY_KP_Subtract},
    {0x6E, XKB_KEY_KP_Decimal, XKB_KEY_KP_Decimal},
    {0x6F, XKB_KEY_KP_Divide, XKB_KEY_KP_Divide},
    {0x90, XKB_KEY_Num_Lock, XKB_KEY_Num_Lock},
    {0x91, XKB_KEY_Scroll_Lock, XKB_KEY_Scroll_Lock},
    {0xBA, XKB_KEY_semicolon, XKB_KEY_colon},
    {0xBB, XKB_KEY_equal, XKB_KEY_plus},
    {0xBC, XKB_KEY_comma, XKB_KEY_less},
    {0xBD, XKB_KEY_minus, XKB_KEY_underscore},
    {0xBE, XKB_KEY_period, XKB_KEY_greater},
    {0xBF, XKB_KEY_slash, XKB_KEY_question},
    {0xC0, XKB_KEY_grave, XKB_KEY_asciitilde},
    {0xDB, XKB_KEY_bracketleft, XKB_KEY_braceleft},
    {0xDC, XKB_KEY_backslash, XKB_KEY_bar},
    {0xDD, XKB_KEY_bracketright, XKB_KEY_braceright},
    {0xDE, XKB_KEY_apostrophe, XKB_KEY_quotedbl},
};

}  // namespace

uint32_t KeysymForVirtualKey(int vk, bool shift, bool capsLock, bool right) {
  if (vk >= 'A' && vk <= 'Z') return (shift != capsLock) ? XKB_KEY_A + (vk - 'A') : XKB_KEY_a + (vk - 'A');
  if (vk >= 0x70 && vk <= 0x87) return XKB_KEY_F1 + (vk - 0x70);  // F1..F24
  switch (vk) {
    case 0x10: return right ? XKB_KEY_Shift_R : XKB_KEY_Shift_L;      // VK_SHIFT
    case 0x11: return right ? XKB_KEY_Control_R : XKB_KEY_Control_L;  // VK_CONTROL
    case 0x12: return right ? XKB_KEY_Alt_R : XKB_KEY_Alt_L;          // VK_MENU
    case 0x5B: return XKB_KEY_Super_L;
    case 0x5C: return XKB_KEY_Super_R;
    case 0xA0: return XKB_KEY_Shift_L;
    case 0xA1: return XKB_KEY_Shift_R;
    case 0xA2: return XKB_KEY_Control_L;
    case 0xA3: return XKB_KEY_Control_R;
    case 0xA4: return XKB_KEY_Alt_L;
    case 0xA5: return XKB_KEY_Alt_R;
    default: break;
  }
  for (const Entry& e : kTable)
    if (e.vk == vk) return shift ? e.shifted : e.plain;
  return 0;
}

}  // namespace caldre::browser
