// Processes: starting programs with a Windows command line, waiting for
// them, exit codes, ending them, opening other processes by id, and the
// command-line splitting rules.
//
// A process handle is signalled when the process ends (a pidfd underneath,
// so a handle never reaches a later process that got the same id). Exit
// codes are the child's exit status (0-255); a process ended by a signal
// reports 128 + the signal number, except that TerminateProcess sets the
// code it was given. Children are reaped when this process first sees them
// end (a wait, GetExitCodeProcess) or, for children nobody looks at, at the
// next CreateProcessW or OpenProcess.
#pragma once

#include "win32/base.h"

#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000L
#endif
#ifndef STANDARD_RIGHTS_REQUIRED
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#endif
#ifndef STILL_ACTIVE
#define STILL_ACTIVE 259
#endif

#define PROCESS_TERMINATE 0x0001
#define PROCESS_CREATE_THREAD 0x0002
#define PROCESS_VM_READ 0x0010
#define PROCESS_DUP_HANDLE 0x0040
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#define PROCESS_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

// Creation flags (CREATE_SUSPENDED is in win32/thread.h)
#define DEBUG_PROCESS 0x00000001
#define DETACHED_PROCESS 0x00000008
#define CREATE_NEW_CONSOLE 0x00000010
#define NORMAL_PRIORITY_CLASS 0x00000020
#define IDLE_PRIORITY_CLASS 0x00000040
#define HIGH_PRIORITY_CLASS 0x00000080
#define CREATE_NEW_PROCESS_GROUP 0x00000200
#define CREATE_UNICODE_ENVIRONMENT 0x00000400
#define BELOW_NORMAL_PRIORITY_CLASS 0x00004000
#define ABOVE_NORMAL_PRIORITY_CLASS 0x00008000
#define CREATE_DEFAULT_ERROR_MODE 0x04000000
#define CREATE_NO_WINDOW 0x08000000

// STARTUPINFO flags
#define STARTF_USESHOWWINDOW 0x00000001
#define STARTF_USESIZE 0x00000002
#define STARTF_USEPOSITION 0x00000004
#define STARTF_FORCEONFEEDBACK 0x00000040
#define STARTF_FORCEOFFFEEDBACK 0x00000080
#define STARTF_USESTDHANDLES 0x00000100

typedef struct _STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// Starts a program (posix_spawn). The program is lpApplicationName, else
// the first token of lpCommandLine; '\' separates folders like '/'. A name
// without a folder is looked for in the folder of this process's program,
// then along PATH (never in the current folder). The child's arguments are
// lpCommandLine split by CommandLineToArgvW's rules. lpEnvironment (with
// CREATE_UNICODE_ENVIRONMENT: UTF-16, else 8-bit "NAME=value" strings, an
// empty one last) replaces the environment; lpCurrentDirectory sets the
// child's folder (ERROR_DIRECTORY when it is not one). No handle or
// descriptor is inherited but standard input, output and error.
// CREATE_SUSPENDED and STARTF_USESTDHANDLES are not supported
// (ERROR_NOT_SUPPORTED); window, console, feedback and priority-class flags
// change nothing. dwThreadId is the process id (the main thread's id);
// hThread is signalled with the process and supports waits only.
BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                    LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                    LPPROCESS_INFORMATION lpProcessInformation);

// Any process of the user by id (ERROR_INVALID_PARAMETER for 0 or an id
// that names no process, ERROR_ACCESS_DENIED for one that may not be
// watched). Access rights are not checked. A child of this process opened
// by id shares its exit code with the handle from CreateProcessW; for other
// processes the exit code is not known (0 once ended, unless this process
// ended it with TerminateProcess).
HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
// Kills the process (SIGKILL) and makes uExitCode its exit code. FALSE with
// ERROR_ACCESS_DENIED for a process that has ended already.
//
// GetCurrentProcess() has the value of INVALID_HANDLE_VALUE. GetProcessId
// and GetExitCodeProcess take it, but a wait on it fails with
// ERROR_INVALID_HANDLE (instead of never ending, as on Windows) and
// TerminateProcess refuses it (ERROR_NOT_SUPPORTED), so that an unchecked
// INVALID_HANDLE_VALUE neither blocks for ever nor ends the process. A
// handle from OpenProcess(GetCurrentProcessId()) can be waited on.
BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode);
// STILL_ACTIVE while the process runs.
BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
DWORD GetProcessId(HANDLE Process);

// Splits a command line by the documented Windows rules: the program name
// (first argument) ends at the first blank outside double quotes, and its
// quotes are dropped; later arguments are separated by blanks (space, tab)
// outside quotes, 2n backslashes before a quote give n backslashes and the
// quote opens or closes a quoted part, 2n+1 give n and a literal quote, other
// backslashes are literal, and "" inside a quoted part gives one quote. An
// empty line gives the path of this process's program. The result is one
// block to free with LocalFree.
LPWSTR* CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);
// This process's command line, made from its arguments so that
// CommandLineToArgvW gives them back. Valid for the life of the process.
LPWSTR GetCommandLineW();
