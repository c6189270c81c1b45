// Internal: registered window classes and the string atoms that registered
// messages and class names share.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <windows.h>

namespace caldre::win32 {

struct WindowClass {
  std::u16string name;  // as registered
  ATOM atom = 0;
  HINSTANCE instance = nullptr;
  UINT style = 0;
  WNDPROC proc = nullptr;
  int wndExtra = 0;
  std::atomic<int> windows{0};  // windows of the class not yet destroyed
};

// The atom of a name (0xC000-0xFFFF, the same for names that differ only in
// case), made on first use; 0 with the last error set when the table is full
// or the name is empty or too long.
ATOM AtomOfName(const std::u16string& name);
// The name of an atom made by AtomOfName, or empty.
std::u16string NameOfAtom(ATOM atom);

// The class CreateWindowEx uses for a name or atom (MAKEINTATOM) and
// module instance, or null.
std::shared_ptr<WindowClass> FindWindowClass(LPCWSTR nameOrAtom, HINSTANCE instance);

class MessageQueue;
class Window;
std::shared_ptr<Window> InsertWindowRecord(DWORD tid, std::shared_ptr<MessageQueue> queue,
                                           std::shared_ptr<WindowClass> cls);

}  // namespace caldre::win32
