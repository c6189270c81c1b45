// Window messages: per-thread message queues, window classes and windows
// that receive messages, with Windows semantics and result codes.
//
// There is no display. Every window is a message window: message-only
// windows (parent HWND_MESSAGE) and ordinary top-level windows alike are
// created hidden, can be shown and hidden (a flag only), and receive the
// messages posted and sent to them on the thread that created them.
//
// A thread gets its message queue on its first call that needs one
// (PeekMessage, GetMessage, MsgWaitForMultipleObjects(Ex), CreateWindowEx,
// SendMessage, PostQuitMessage, posting to itself); PostThreadMessage to a
// thread without a queue fails with ERROR_INVALID_THREAD_ID. When a thread
// ends, its queue and its windows go with it (without calls to their window
// procedures); posting to them then fails.
//
// DestroyWindow also works from another thread than the window's (Windows
// refuses that with ERROR_ACCESS_DENIED): the window is destroyed at once
// for every caller - IsWindow is FALSE, nothing more is posted, sent or
// dispatched to it and its queued messages are dropped - and its window
// procedure is never called again; the call returns once a call of the
// procedure that is running on the owner thread at that moment has
// returned. WM_DESTROY and WM_NCDESTROY are sent only when the owner thread
// destroys its window itself. The caller may free what the procedure uses
// as soon as DestroyWindow returns.
#pragma once

#include "win32/base.h"

// ---- messages ----
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_MOVE 0x0003
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_ERASEBKGND 0x0014
#define WM_SHOWWINDOW 0x0018
#define WM_SETCURSOR 0x0020
#define WM_DISPLAYCHANGE 0x007E
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_KEYFIRST 0x0100
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_KEYLAST 0x0109
#define WM_TIMER 0x0113
#define WM_MOUSEFIRST 0x0200
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_RBUTTONDOWN 0x0204
#define WM_RBUTTONUP 0x0205
#define WM_MOUSEWHEEL 0x020A
#define WM_MOUSELAST 0x020E
#define WM_USER 0x0400
#define WM_APP 0x8000

// ---- window and class styles ----
#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_MINIMIZE 0x20000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_CLIPSIBLINGS 0x04000000L
#define WS_CLIPCHILDREN 0x02000000L
#define WS_MAXIMIZE 0x01000000L
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
#define WS_OVERLAPPEDWINDOW \
  (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define WS_POPUPWINDOW (WS_POPUP | WS_BORDER | WS_SYSMENU)
#define WS_EX_TOOLWINDOW 0x00000080L
#define WS_EX_TOPMOST 0x00000008L
#define WS_EX_NOACTIVATE 0x08000000L

#define CS_VREDRAW 0x0001
#define CS_HREDRAW 0x0002
#define CS_DBLCLKS 0x0008
#define CS_OWNDC 0x0020
#define CS_GLOBALCLASS 0x4000

#define CW_USEDEFAULT ((int)0x80000000)
#define HWND_MESSAGE ((HWND)(LONG_PTR)-3)

// ShowWindow commands
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10

// Get/SetWindowLongPtr indexes
#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_HWNDPARENT (-8)
#define GWLP_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWLP_USERDATA (-21)

// PeekMessage
#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001
#define PM_NOYIELD 0x0002

// Queue status and MsgWaitForMultipleObjectsEx
#define QS_KEY 0x0001
#define QS_MOUSEMOVE 0x0002
#define QS_MOUSEBUTTON 0x0004
#define QS_POSTMESSAGE 0x0008
#define QS_TIMER 0x0010
#define QS_PAINT 0x0020
#define QS_SENDMESSAGE 0x0040
#define QS_HOTKEY 0x0080
#define QS_ALLPOSTMESSAGE 0x0100
#define QS_RAWINPUT 0x0400
#define QS_TOUCH 0x0800
#define QS_POINTER 0x1000
#define QS_MOUSE (QS_MOUSEMOVE | QS_MOUSEBUTTON)
#define QS_INPUT (QS_MOUSE | QS_KEY | QS_RAWINPUT | QS_TOUCH | QS_POINTER)
#define QS_ALLEVENTS (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY)
#define QS_ALLINPUT (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY | QS_SENDMESSAGE)

#define MWMO_WAITALL 0x0001
#define MWMO_ALERTABLE 0x0002
#define MWMO_INPUTAVAILABLE 0x0004

#define MAKEINTATOM(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);

typedef struct tagMSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
} MSG, *PMSG, *LPMSG;

typedef struct tagWNDCLASSW {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
} WNDCLASSW, *PWNDCLASSW, *LPWNDCLASSW;

typedef struct tagWNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
} WNDCLASSEXW, *PWNDCLASSEXW, *LPWNDCLASSEXW;

typedef struct tagCREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
} CREATESTRUCTW, *LPCREATESTRUCTW;

// ---- registered messages and window classes ----
// 0xC000-0xFFFF; the same name (compared without case) gives the same
// value in the whole process. 0 with the last error set on failure.
UINT RegisterWindowMessageW(LPCWSTR lpString);

// Classes are registered per module instance (hInstance) and looked up by
// name without case; CreateWindowEx takes the class of its hInstance, else
// a class of that name registered by any module. The result is the class
// atom (the value RegisterWindowMessageW gives for the same name), 0 with
// ERROR_CLASS_ALREADY_EXISTS or ERROR_INVALID_PARAMETER.
ATOM RegisterClassW(const WNDCLASSW* lpWndClass);
ATOM RegisterClassExW(const WNDCLASSEXW* lpWndClass);
// ERROR_CLASS_DOES_NOT_EXIST; ERROR_CLASS_HAS_WINDOWS while windows of the
// class exist.
BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);

// ---- windows ----
// Sends WM_NCCREATE (FALSE fails the creation) and WM_CREATE (-1 fails it)
// with a CREATESTRUCTW; ERROR_CANNOT_FIND_WND_CLASS for an unknown class,
// ERROR_INVALID_WINDOW_HANDLE for a parent that is not a window.
HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);
// See the note at the top of this header for calls from another thread.
BOOL DestroyWindow(HWND hWnd);
BOOL IsWindow(HWND hWnd);
// The creating thread's id (0 with ERROR_INVALID_WINDOW_HANDLE); the
// process id through lpdwProcessId when given.
DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);
// GWLP_USERDATA, GWLP_WNDPROC, GWLP_ID, GWLP_HINSTANCE, GWLP_HWNDPARENT,
// GWL_STYLE, GWL_EXSTYLE, and byte offsets 0 .. cbWndExtra - 8 of the
// class's extra window memory (ERROR_INVALID_INDEX otherwise). As on
// Windows, a successful call leaves the last error alone.
LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex);
LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
// Visibility is a flag only; ShowWindow returns whether the window was
// visible before.
BOOL ShowWindow(HWND hWnd, int nCmdShow);
BOOL UpdateWindow(HWND hWnd);
BOOL IsWindowVisible(HWND hWnd);
// The rectangle the window was created with (there is no screen: windows
// are neither moved nor sized by anyone but their creator; CW_USEDEFAULT
// gives 0, 0 and 0 x 0). Windows have no frame, so the client rectangle is
// (0, 0, width, height). ERROR_INVALID_WINDOW_HANDLE, ERROR_INVALID_PARAMETER
// for no rectangle.
BOOL GetWindowRect(HWND hWnd, LPRECT lpRect);
BOOL GetClientRect(HWND hWnd, LPRECT lpRect);

// WM_NCCREATE: TRUE; WM_CLOSE: DestroyWindow; everything else: 0.
LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LRESULT CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// ---- posting, sending and receiving ----
// Queued in order to the window's thread; a null window posts to the
// calling thread (PostThreadMessage). ERROR_INVALID_WINDOW_HANDLE,
// ERROR_NOT_ENOUGH_QUOTA when the queue holds 10000 posted messages.
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// ERROR_INVALID_THREAD_ID when the thread does not exist or has no queue.
BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
// On the window's thread: calls the window procedure. From another thread:
// the message waits in the window thread's queue until that thread looks at
// its queue (GetMessage, PeekMessage) or waits in SendMessage or
// DestroyWindow itself; meanwhile the caller handles messages sent to its
// own thread. 0 for a window that is or becomes destroyed first.
LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// Both first handle the messages other threads have sent to this thread,
// then take the oldest posted message that passes the filters (hWnd: null
// for all, (HWND)-1 for thread messages only, else that window's; range
// wMsgFilterMin..wMsgFilterMax, 0..0 for all), then WM_QUIT when
// PostQuitMessage was called. A posted WM_QUIT passes every range filter.
BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
// 0 for WM_QUIT, -1 (ERROR_INVALID_WINDOW_HANDLE) for a window filter that
// is not a window of this thread, else nonzero.
BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
// No keyboard: never translates anything (FALSE).
BOOL TranslateMessage(const MSG* lpMsg);
// Calls the window procedure of a window of this thread; 0 for thread
// messages (null window).
LRESULT DispatchMessageW(const MSG* lpMsg);
VOID PostQuitMessage(int nExitCode);

// Waits for the handles or for input in the calling thread's queue; input
// gives WAIT_OBJECT_0 + nCount (nCount at most MAXIMUM_WAIT_OBJECTS - 1).
// Without MWMO_INPUTAVAILABLE only input that is new since the thread last
// looked at its queue (PeekMessage, GetMessage, or this wait returning for
// input) counts, as on Windows. MWMO_WAITALL waits for all handles and
// input at the same time (WAIT_OBJECT_0). MWMO_ALERTABLE runs APCs
// (WAIT_IO_COMPLETION).
DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                DWORD dwWakeMask);
DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds, DWORD dwWakeMask,
                                  DWORD dwFlags);

#define RegisterWindowMessage RegisterWindowMessageW
#define RegisterClass RegisterClassW
#define RegisterClassEx RegisterClassExW
#define UnregisterClass UnregisterClassW
#define CreateWindowEx CreateWindowExW
#define GetWindowLongPtr GetWindowLongPtrW
#define SetWindowLongPtr SetWindowLongPtrW
#define DefWindowProc DefWindowProcW
#define CallWindowProc CallWindowProcW
#define PostMessage PostMessageW
#define PostThreadMessage PostThreadMessageW
#define SendMessage SendMessageW
#define PeekMessage PeekMessageW
#define GetMessage GetMessageW
#define DispatchMessage DispatchMessageW
#define WNDCLASS WNDCLASSW
#define WNDCLASSEX WNDCLASSEXW
#define CREATESTRUCT CREATESTRUCTW
