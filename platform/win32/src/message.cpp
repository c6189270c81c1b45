// The window-message API: registered messages, window classes, windows,
// posting, sending, taking and dispatching messages, and the waits that
// wake on input.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "msgqueue.h"
#include "nametext.h"
#include "syncobj.h"
#include "threadobj.h"
#include "wndclass.h"

namespace caldre::win32 {
namespace {

constexpr ATOM kFirstAtom = 0xC000;
constexpr size_t kMaxAtomName = 255;

struct AtomTable {
  std::mutex lock;
  std::unordered_map<std::u16string, ATOM> byName;  // upper-cased name
  std::vector<std::u16string> names;                // by atom - kFirstAtom
};

AtomTable& Atoms() {
  static AtomTable* table = new AtomTable;
  return *table;
}

std::u16string Upper(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) c = nametext::Upper(c);
  return out;
}

struct ClassTable {
  std::mutex lock;
  std::vector<std::shared_ptr<WindowClass>> classes;
};

ClassTable& Classes() {
  static ClassTable* table = new ClassTable;
  return *table;
}

bool IsAtomArgument(LPCWSTR nameOrAtom) { return reinterpret_cast<uintptr_t>(nameOrAtom) <= 0xFFFF; }

// The name a class argument stands for (a string or MAKEINTATOM); false
// for null or an unknown atom.
bool ClassName(LPCWSTR nameOrAtom, std::u16string* name) {
  if (!nameOrAtom) return false;
  if (IsAtomArgument(nameOrAtom)) {
    *name = NameOfAtom(static_cast<ATOM>(reinterpret_cast<uintptr_t>(nameOrAtom)));
    return !name->empty();
  }
  *name = nameOrAtom;
  return true;
}

const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(static_cast<intptr_t>(-1));

// A window of the calling thread, for message filters.
bool IsOwnWindow(HWND hwnd) {
  auto w = FindWindowRecord(hwnd);
  return w && w->Tid() == CurrentTid();
}

LRESULT SendAcross(const std::shared_ptr<Window>& window, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto target = window->Queue();
  auto own = CurrentQueue();
  if (!target || !own) return 0;
  auto sent = std::make_shared<SentMessage>();
  sent->hwnd = window->Handle();
  sent->message = msg;
  sent->wParam = wParam;
  sent->lParam = lParam;
  sent->sender = own;
  if (!target->Send(sent)) return 0;
  // Queued first: a DestroyWindow of the target thread that stops waiting
  // because of this finds the message when it looks once more.
  own->EnterSending();
  struct Leave {
    MessageQueue* q;
    ~Leave() { q->LeaveSending(); }
  } leave{own.get()};
  Waitable* self = own.get();
  for (;;) {
    own->ClearReply();
    if (sent->done.load(std::memory_order_acquire)) return sent->result;
    // Messages sent to this thread meanwhile are handled here, so that two
    // threads sending to each other do not wait for ever.
    if (own->HandleSent()) continue;
    own->SetWaitMode(QS_SENDMESSAGE | MessageQueue::kReplyBit, true);
    WaitForWaitables(&self, 1, false, kNoDeadline, false);
  }
}

DWORD FailWait(DWORD error) {
  SetLastError(error);
  return WAIT_FAILED;
}

// The rectangle of a new window. There is no screen to place windows on:
// CW_USEDEFAULT gives position 0, 0 (X) and size 0 x 0 (nWidth), and a
// negative size counts as 0.
RECT WindowRectFromCreate(int x, int y, int width, int height) {
  if (x == CW_USEDEFAULT) x = y = 0;
  if (width == CW_USEDEFAULT) width = height = 0;
  width = width < 0 ? 0 : width;
  height = height < 0 ? 0 : height;
  return RECT{x, y, static_cast<LONG>(static_cast<int64_t>(x) + width), static_cast<LONG>(static_cast<int64_t>(y) + height)};
}

}  // namespace

ATOM AtomOfName(const std::u16string& name) {
  if (name.empty() || name.size() > kMaxAtomName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  AtomTable& t = Atoms();
  std::u16string key = Upper(name);
  std::lock_guard guard(t.lock);
  auto it = t.byName.find(key);
  if (it != t.byName.end()) return it->second;
  if (t.names.size() >= 0x10000u - kFirstAtom) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  ATOM atom = static_cast<ATOM>(kFirstAtom + t.names.size());
  t.names.push_back(name);
  t.byName.emplace(std::move(key), atom);
  return atom;
}

std::u16string NameOfAtom(ATOM atom) {
  AtomTable& t = Atoms();
  std::lock_guard guard(t.lock);
  if (atom < kFirstAtom || static_cast<size_t>(atom - kFirstAtom) >= t.names.size()) return {};
  return t.names[atom - kFirstAtom];
}

std::shared_ptr<WindowClass> FindWindowClass(LPCWSTR nameOrAtom, HINSTANCE instance) {
  std::u16string name;
  if (!ClassName(nameOrAtom, &name)) return nullptr;
  ClassTable& t = Classes();
  std::lock_guard guard(t.lock);
  std::shared_ptr<WindowClass> anyModule;
  for (auto& c : t.classes) {
    if (!nametext::EqualNoCase(c->name, name)) continue;
    if (c->instance == instance) return c;
    if (!anyModule) anyModule = c;
  }
  return anyModule;
}

}  // namespace caldre::win32

using namespace caldre::win32;

// ---------------------------------------------------------------- registered messages

UINT RegisterWindowMessageW(LPCWSTR lpString) {
  if (!lpString) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return AtomOfName(lpString);
}

// ---------------------------------------------------------------- classes

ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
  if (!wc || wc->cbSize != sizeof(WNDCLASSEXW) || !wc->lpfnWndProc || !wc->lpszClassName ||
      wc->cbWndExtra < 0 || wc->cbClsExtra < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string name;
  if (!ClassName(wc->lpszClassName, &name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ATOM atom = AtomOfName(name);
  if (!atom) return 0;
  ClassTable& t = Classes();
  std::lock_guard guard(t.lock);
  for (auto& c : t.classes) {
    if (c->instance == wc->hInstance && nametext::EqualNoCase(c->name, name)) {
      SetLastError(ERROR_CLASS_ALREADY_EXISTS);
      return 0;
    }
  }
  auto cls = std::make_shared<WindowClass>();
  cls->name = name;
  cls->atom = atom;
  cls->instance = wc->hInstance;
  cls->style = wc->style;
  cls->proc = wc->lpfnWndProc;
  cls->wndExtra = wc->cbWndExtra;
  t.classes.push_back(std::move(cls));
  return atom;
}

ATOM RegisterClassW(const WNDCLASSW* wc) {
  if (!wc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  WNDCLASSEXW ex{sizeof(WNDCLASSEXW), wc->style,   wc->lpfnWndProc,   wc->cbClsExtra,
                 wc->cbWndExtra,      wc->hInstance, wc->hIcon,       wc->hCursor,
                 wc->hbrBackground,   wc->lpszMenuName, wc->lpszClassName, nullptr};
  return RegisterClassExW(&ex);
}

BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance) {
  std::u16string name;
  if (!ClassName(lpClassName, &name)) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  ClassTable& t = Classes();
  std::lock_guard guard(t.lock);
  for (auto it = t.classes.begin(); it != t.classes.end(); ++it) {
    auto& c = *it;
    if (c->instance != hInstance || !nametext::EqualNoCase(c->name, name)) continue;
    if (c->windows.load(std::memory_order_acquire) > 0) {
      SetLastError(ERROR_CLASS_HAS_WINDOWS);
      return FALSE;
    }
    t.classes.erase(it);
    return TRUE;
  }
  SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
  return FALSE;
}

// ---------------------------------------------------------------- windows

HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
  auto cls = FindWindowClass(lpClassName, hInstance);
  if (!cls) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  if (hWndParent && hWndParent != HWND_MESSAGE && !FindWindowRecord(hWndParent)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  auto queue = CurrentQueue();
  if (!queue) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return nullptr;
  }
  cls->windows.fetch_add(1, std::memory_order_acq_rel);
  auto window = InsertWindowRecord(CurrentTid(), queue, cls);
  if (!window) {
    cls->windows.fetch_sub(1, std::memory_order_acq_rel);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const bool child = (dwStyle & WS_CHILD) != 0;
  window->Init(dwStyle, dwExStyle, hInstance, hWndParent, child ? reinterpret_cast<LONG_PTR>(hMenu) : 0);
  window->SetRect(WindowRectFromCreate(X, Y, nWidth, nHeight));
  queue->AddWindow(window);

  CREATESTRUCTW cs{lpParam, hInstance, hMenu, hWndParent, nHeight, nWidth, Y, X,
                   static_cast<LONG>(dwStyle), lpWindowName, lpClassName, dwExStyle};
  const HWND hwnd = window->Handle();
  if (!window->Call(WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
    // Windows sends WM_NCDESTROY (only) after a refused WM_NCCREATE.
    window->Call(WM_NCDESTROY, 0, 0);
    window->Kill();
    queue->RemoveWindow(window.get());
    return nullptr;
  }
  if (window->Call(WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    window->DestroyOnOwner();
    return nullptr;
  }
  // The procedure may have destroyed the window already.
  return window->Usable() ? hwnd : nullptr;
}

BOOL DestroyWindow(HWND hWnd) {
  auto window = FindWindowRecord(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  bool done = window->Tid() == CurrentTid() ? window->DestroyOnOwner() : Window::DestroyFromOther(window);
  if (!done) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL IsWindow(HWND hWnd) {
  auto window = FindWindowRecord(hWnd);
  return window && window->Usable();
}

DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
  auto window = FindWindowRecord(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (lpdwProcessId) *lpdwProcessId = GetCurrentProcessId();
  return window->Tid();
}

LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex) {
  auto window = FindWindowRecord(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  DWORD error = ERROR_SUCCESS;
  LONG_PTR v = window->GetLong(nIndex, &error);
  if (error != ERROR_SUCCESS) SetLastError(error);
  return v;
}

LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  auto window = FindWindowRecord(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  DWORD error = ERROR_SUCCESS;
  LONG_PTR v = window->SetLong(nIndex, dwNewLong, &error);
  if (error != ERROR_SUCCESS) SetLastError(error);
  return v;
}

BOOL ShowWindow(HWND hWnd, int nCmdShow) {
  auto window = FindWindowRecord(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return window->SetVisible(nCmdShow != SW_HIDE) ? TRUE : FALSE;
}

BOOL GetWindowRect(HWND hWnd, LPRECT lpRect) {
  auto window = FindWindowRecord(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (!lpRect) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpRect = window->GetRect();
  return TRUE;
}

BOOL GetClientRect(HWND hWnd, LPRECT lpRect) {
  RECT rect{};
  if (!GetWindowRect(hWnd, lpRect ? &rect : nullptr)) return FALSE;
  *lpRect = RECT{0, 0, rect.right - rect.left, rect.bottom - rect.top};
  return TRUE;
}

BOOL UpdateWindow(HWND hWnd) {
  if (!FindWindowRecord(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL IsWindowVisible(HWND hWnd) {
  auto window = FindWindowRecord(hWnd);
  return window && window->Visible();
}

LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM, LPARAM) {
  switch (Msg) {
    case WM_NCCREATE: return TRUE;
    case WM_CLOSE: DestroyWindow(hWnd); return 0;
    default: return 0;
  }
}

LRESULT CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return lpPrevWndFunc ? lpPrevWndFunc(hWnd, Msg, wParam, lParam) : 0;
}

// ---------------------------------------------------------------- posting and sending

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (!hWnd) return PostThreadMessageW(CurrentTid(), Msg, wParam, lParam);
  auto window = FindWindowRecord(hWnd);
  auto queue = window && window->Usable() ? window->Queue() : nullptr;
  if (!queue) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  DWORD error = queue->Post(window.get(), Msg, wParam, lParam, ERROR_INVALID_WINDOW_HANDLE);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  auto queue = idThread == CurrentTid() ? CurrentQueue() : QueueOfThread(idThread);
  if (!queue) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  DWORD error = queue->Post(nullptr, Msg, wParam, lParam, ERROR_INVALID_THREAD_ID);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  auto window = FindWindowRecord(hWnd);
  if (!window || !window->Usable()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (window->Tid() == CurrentTid()) return window->Call(Msg, wParam, lParam);
  return SendAcross(window, Msg, wParam, lParam);
}

// ---------------------------------------------------------------- taking messages

BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  if (!lpMsg) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  if (hWnd && hWnd != kThreadMessagesOnly && !IsOwnWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  auto queue = CurrentQueue();
  if (!queue) return FALSE;
  queue->HandleSent();
  return queue->Take(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  if (!lpMsg) {
    SetLastError(ERROR_NOACCESS);
    return -1;
  }
  auto queue = CurrentQueue();
  if (!queue) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return -1;
  }
  Waitable* self = queue.get();
  for (;;) {
    if (hWnd && hWnd != kThreadMessagesOnly && !IsOwnWindow(hWnd)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return -1;
    }
    queue->HandleSent();
    if (queue->Take(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true)) return lpMsg->message == WM_QUIT ? 0 : 1;
    // Nothing that passes the filters: sleep until something new comes.
    queue->SetWaitMode(QS_ALLINPUT | QS_ALLPOSTMESSAGE, false);
    WaitForWaitables(&self, 1, false, kNoDeadline, false);
  }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* lpMsg) {
  if (!lpMsg) {
    SetLastError(ERROR_NOACCESS);
    return 0;
  }
  if (!lpMsg->hwnd) return 0;
  auto window = FindWindowRecord(lpMsg->hwnd);
  if (!window || window->Tid() != CurrentTid()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return window->Call(lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

VOID PostQuitMessage(int nExitCode) {
  if (auto queue = CurrentQueue()) queue->PostQuit(nExitCode);
}

// ---------------------------------------------------------------- waits with input

DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds, DWORD dwWakeMask,
                                  DWORD dwFlags) {
  if (dwFlags & ~static_cast<DWORD>(MWMO_WAITALL | MWMO_ALERTABLE | MWMO_INPUTAVAILABLE)) {
    return FailWait(ERROR_INVALID_PARAMETER);
  }
  if (dwWakeMask & ~static_cast<DWORD>(QS_ALLINPUT | QS_ALLPOSTMESSAGE)) return FailWait(ERROR_INVALID_FLAGS);
  if (nCount > MAXIMUM_WAIT_OBJECTS - 1) return FailWait(ERROR_INVALID_PARAMETER);
  if (nCount > 0 && !pHandles) return FailWait(ERROR_NOACCESS);
  std::shared_ptr<KernelObject> holders[MAXIMUM_WAIT_OBJECTS];
  Waitable* objects[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < nCount; ++i) {
    holders[i] = LookupHandle(pHandles[i]);
    objects[i] = holders[i] ? holders[i]->AsWaitable() : nullptr;
    if (!objects[i]) return FailWait(ERROR_INVALID_HANDLE);
  }
  const bool waitAll = (dwFlags & MWMO_WAITALL) != 0;
  if (waitAll && nCount > 1) {
    Waitable* sorted[MAXIMUM_WAIT_OBJECTS];
    std::copy(objects, objects + nCount, sorted);
    std::sort(sorted, sorted + nCount);
    if (std::adjacent_find(sorted, sorted + nCount) != sorted + nCount) return FailWait(ERROR_INVALID_PARAMETER);
  }
  auto queue = CurrentQueue();
  if (!queue) return FailWait(ERROR_INVALID_THREAD_ID);
  DWORD mask = dwWakeMask;
  if (mask & QS_POSTMESSAGE) mask |= QS_ALLPOSTMESSAGE;
  queue->SetWaitMode(mask, (dwFlags & MWMO_INPUTAVAILABLE) != 0);
  objects[nCount] = queue.get();
  return WaitForWaitables(objects, nCount + 1, waitAll, DeadlineAfterMs(dwMilliseconds),
                          (dwFlags & MWMO_ALERTABLE) != 0);
}

DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                DWORD dwWakeMask) {
  return MsgWaitForMultipleObjectsEx(nCount, pHandles, dwMilliseconds, dwWakeMask,
                                     fWaitAll ? MWMO_WAITALL : 0);
}
