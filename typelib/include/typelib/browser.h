// Control of the HTML overlay's browser: pages, HTML text, style sheets,
// scripts, navigation commands, mouse and key input. These belong to the
// overlay module's own type library; the key event types and event flags have
// the values of the browser runtime's, so they pass to it unchanged.
#pragma once

#include <oaidl.h>

#include "typelib/types.h"  // the records and enumerations of these methods

struct IKXBrowser : public IUnknown {
  STDMETHOD(BrowserPageLoad)(BSTR _bsFilenameOrUrl) = 0;
  STDMETHOD(BrowserHtmlDisplay)(BSTR _bsHTMLAsString) = 0;
  STDMETHOD(BrowserCSSSet)(BSTR _bsCSSAsString) = 0;
  STDMETHOD(BrowserJavascriptExecute)(BSTR _bsJScriptAsString) = 0;
  STDMETHOD(BrowserClose)() = 0;
  STDMETHOD(BrowserCommand)(eKXBrowserCommand _eCommand, BSTR _bsParams) = 0;
  STDMETHOD(BrowserMouseClick)(const KX_MOUSE_EVENT* _pMouseProps, eKXMouseButtons _eMouseButtons, INT _bMouseUp,
                               INT _nClickCount) = 0;
  STDMETHOD(BrowserMouseMove)(const KX_MOUSE_EVENT* _pMouseProps, INT _bMouseLeave) = 0;
  STDMETHOD(BrowserMouseWheel)(const KX_MOUSE_EVENT* _pMouseProps, INT _nDeltaX, INT _nDeltaY) = 0;
  STDMETHOD(BrowserKeyEvent)(const KX_KEY_EVENT* _pKeyEvent) = 0;

 protected:
  ~IKXBrowser() = default;
};
CALDRE_DEFINE_UUID(IKXBrowser, 0x5A66B4C2, 0x4AA4, 0x4FB0, 0xB6, 0xE9, 0x8A, 0xEE, 0x92, 0xED, 0xCF, 0x96);
