// Threads: creation (also suspended), exit codes, ids, priorities, names,
// APCs and the process thread pool.
//
// A thread is never killed: TerminateThread records and reports the request
// (one line on stderr) and fails with ERROR_NOT_SUPPORTED; the thread runs
// on until it ends by itself, and its owner keeps alive what it touches.
#pragma once

#include "win32/base.h"

#ifndef STILL_ACTIVE
#define STILL_ACTIVE 259
#endif

#define CREATE_SUSPENDED 0x00000004
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

#define WT_EXECUTEDEFAULT 0x00000000
#define WT_EXECUTEONLYONCE 0x00000008
#define WT_EXECUTELONGFUNCTION 0x00000010

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;
typedef VOID(CALLBACK* PAPCFUNC)(ULONG_PTR Parameter);
typedef VOID(CALLBACK* WAITORTIMERCALLBACK)(PVOID lpParameter, BOOLEAN TimerOrWaitFired);

HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                    LPDWORD lpThreadId);
// The C run-time form: returns the thread handle, 0 on failure (errno set).
uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned(__stdcall* start_address)(void*),
                         void* arglist, unsigned initflag, unsigned* thrdaddr);
[[noreturn]] VOID ExitThread(DWORD dwExitCode);
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
// Refused: see the note at the top of this header.
BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode);

// Suspension is supported for threads that have not started their routine
// yet (CREATE_SUSPENDED); SuspendThread on a running thread fails with
// ERROR_NOT_SUPPORTED.
DWORD ResumeThread(HANDLE hThread);
DWORD SuspendThread(HANDLE hThread);

DWORD GetCurrentThreadId();
DWORD GetThreadId(HANDLE Thread);
DWORD GetCurrentProcessId();
BOOL SwitchToThread();

BOOL SetThreadPriority(HANDLE hThread, int nPriority);
int GetThreadPriority(HANDLE hThread);
HRESULT SetThreadDescription(HANDLE hThread, PCWSTR lpThreadDescription);

DWORD QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData);

BOOL QueueUserWorkItem(LPTHREAD_START_ROUTINE Function, PVOID Context, ULONG Flags);

// Timer-queue timers of the default queue (TimerQueue null; other queues
// are not provided: ERROR_INVALID_PARAMETER). The callback runs on a pool
// thread with TimerOrWaitFired TRUE: first after DueTime ms, then every
// Period ms (0: once; WT_EXECUTEONLYONCE: once whatever the period). A
// callback that runs longer than the period does not hold back the next
// one. The handle is not a kernel object: only DeleteTimerQueueTimer
// ends it.
BOOL CreateTimerQueueTimer(PHANDLE phNewTimer, HANDLE TimerQueue, WAITORTIMERCALLBACK Callback, PVOID Parameter,
                           DWORD DueTime, DWORD Period, ULONG Flags);
// Cancels the timer; no callback starts afterwards. CompletionEvent:
// INVALID_HANDLE_VALUE waits for the callbacks still running (from within
// one of the timer's own callbacks it cannot: FALSE with ERROR_IO_PENDING,
// where Windows would deadlock); null returns at once; an event is set once
// none runs. FALSE with ERROR_IO_PENDING when a callback still runs at the
// return (the timer is deleted all the same); ERROR_INVALID_HANDLE for a
// timer that is not (or no longer) one.
BOOL DeleteTimerQueueTimer(HANDLE TimerQueue, HANDLE Timer, HANDLE CompletionEvent);
