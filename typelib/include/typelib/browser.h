// Control of the HTML overlay's browser: pages, HTML text, style sheets,
// scripts, navigation commands, mouse and key input. These belong to the
// overlay module's own type library; the key event types and event flags have
// the values of the browser runtime's, so they pass to it unchanged.
#pragma once

#include <cstddef>

#include <oaidl.h>

enum eKXBrowserCommand {
  eKXBC_Reload = 0,
  eKXBC_GoForward = 1,
  eKXBC_GoBack = 2,
  eKXBC_StopLoad = 3,
};

enum eKXMouseButtons {
  eKXMB_None = -1,
  eKXMB_Left = 0,
  eKXMB_Right = 1,
  eKXMB_Middle = 2,
};

enum eKXKeyEventType {
  eKXKT_RawKeyDown = 0,
  eKXKT_KeyDown = 1,
  eKXKT_KeyUp = 2,
  eKXKT_Char = 3,
};

// Modifier and button state (a bit set).
enum eKXEventsFlags {
  eKXEF_CAPS_LOCK_ON = 1,
  eKXEF_SHIFT_DOWN = 2,
  eKXEF_CONTROL_DOWN = 4,
  eKXEF_ALT_DOWN = 8,
  eKXEF_LEFT_MOUSE_BUTTON = 16,
  eKXEF_MIDDLE_MOUSE_BUTTON = 32,
  eKXEF_RIGHT_MOUSE_BUTTON = 64,
  eKXEF_COMMAND_DOWN = 128,
  eKXEF_NUM_LOCK_ON = 256,
  eKXEF_IS_KEY_PAD = 512,
  eKXEF_IS_LEFT = 1024,
  eKXEF_IS_RIGHT = 2048,
};

// A mouse position: in view pixels when bAbsolutePos is non-zero, else
// relative (0.0 to 1.0) to the visible part of the page view.
struct KX_MOUSE_EVENT {
  INT bAbsolutePos;
  eKXEventsFlags eFlags;
  DOUBLE dblPosX;
  DOUBLE dblPosY;
};
static_assert(sizeof(KX_MOUSE_EVENT) == 24, "KX_MOUSE_EVENT is 24 bytes");
static_assert(offsetof(KX_MOUSE_EVENT, eFlags) == 4 && offsetof(KX_MOUSE_EVENT, dblPosX) == 8 &&
              offsetof(KX_MOUSE_EVENT, dblPosY) == 16);

struct KX_KEY_EVENT {
  eKXKeyEventType eType;
  eKXEventsFlags eFlags;
  INT windows_key_code;
  INT native_key_code;
  INT is_system_key;
  INT character;
  INT unmodified_character;
  INT focus_on_editable_field;
};
static_assert(sizeof(KX_KEY_EVENT) == 32, "KX_KEY_EVENT is 32 bytes");
static_assert(sizeof(eKXEventsFlags) == 4 && sizeof(eKXKeyEventType) == 4 && sizeof(eKXMouseButtons) == 4);

struct IKXBrowser : public IUnknown {
  STDMETHOD(BrowserPageLoad)(BSTR _bsFilenameOrUrl) = 0;
  STDMETHOD(BrowserHtmlDisplay)(BSTR _bsHTMLAsString) = 0;
  STDMETHOD(BrowserCSSSet)(BSTR _bsCSSAsString) = 0;
  STDMETHOD(BrowserJavascriptExecute)(BSTR _bsJScriptAsString) = 0;
  STDMETHOD(BrowserClose)() = 0;
  STDMETHOD(BrowserCommand)(eKXBrowserCommand _eCommand, BSTR _bsParams) = 0;
  STDMETHOD(BrowserMouseClick)(KX_MOUSE_EVENT* _pMouseProps, eKXMouseButtons _eMouseButtons, INT _bMouseUp,
                               INT _nClickCount) = 0;
  STDMETHOD(BrowserMouseMove)(KX_MOUSE_EVENT* _pMouseProps, INT _bMouseLeave) = 0;
  STDMETHOD(BrowserMouseWheel)(KX_MOUSE_EVENT* _pMouseProps, INT _nDeltaX, INT _nDeltaY) = 0;
  STDMETHOD(BrowserKeyEvent)(KX_KEY_EVENT* _pKeyEvent) = 0;

 protected:
  ~IKXBrowser() = default;
};
CALDRE_DEFINE_UUID(IKXBrowser, 0x5A66B4C2, 0x4AA4, 0x4FB0, 0xB6, 0xE9, 0x8A, 0xEE, 0x92, 0xED, 0xCF, 0x96);
