// Memory: virtual memory, the process heap, global/local memory handles,
// aligned blocks and debugger output.
//
// Sizes are 64-bit. A size that cannot be had (above 1 TiB for heap blocks,
// or more than the address space) fails with ERROR_NOT_ENOUGH_MEMORY and
// never aborts the process.
#pragma once

#include "win32/base.h"

#define MEM_COMMIT 0x00001000
#define MEM_RESERVE 0x00002000
#define MEM_DECOMMIT 0x00004000
#define MEM_RELEASE 0x00008000

#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04

// Over mmap. MEM_RESERVE reserves address space; MEM_COMMIT (with
// MEM_RESERVE, or inside a reservation made here) makes pages usable;
// committed pages read as zero until written, as Windows guarantees
// (committing pages that are already committed keeps their content).
// A reservation is rounded up to whole pages; a given address must be free
// for MEM_RESERVE and inside a reservation of ours for MEM_COMMIT alone.
// Protections: PAGE_NOACCESS, PAGE_READONLY, PAGE_READWRITE; others and
// other allocation types give ERROR_INVALID_PARAMETER.
LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect);
// MEM_RELEASE: address is the base VirtualAlloc returned and size must be 0;
// the whole reservation goes. MEM_DECOMMIT: the pages of the range (inside
// one reservation) return to reserved and read as zero when committed
// again. An address that is not ours gives ERROR_INVALID_ADDRESS.
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType);

#define HEAP_NO_SERIALIZE 0x00000001
#define HEAP_GENERATE_EXCEPTIONS 0x00000004
#define HEAP_ZERO_MEMORY 0x00000008
#define HEAP_REALLOC_IN_PLACE_ONLY 0x00000010

// The process heap. Blocks are 16-byte aligned and HeapSize returns the
// size asked for. HEAP_NO_SERIALIZE and HEAP_GENERATE_EXCEPTIONS are
// accepted and ignored (the heap is always serialised; failures are
// returned, never raised). A handle other than GetProcessHeap()'s gives
// ERROR_INVALID_HANDLE. HeapFree of null is TRUE; a pointer that is no heap
// block of ours gives ERROR_INVALID_PARAMETER (it is not freed).
HANDLE GetProcessHeap();
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
// The content is kept up to the smaller size; HEAP_ZERO_MEMORY zeroes what
// is added; with HEAP_REALLOC_IN_PLACE_ONLY the block never moves (a growth
// that does not fit in place fails with ERROR_NOT_ENOUGH_MEMORY and leaves
// the block as it was). A null block gives ERROR_INVALID_PARAMETER.
LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID mem, SIZE_T bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID mem);
// (SIZE_T)-1 for a block that is not ours.
SIZE_T HeapSize(HANDLE heap, DWORD flags, LPCVOID mem);

#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_NOCOMPACT 0x0010
#define GMEM_NODISCARD 0x0020
#define GMEM_ZEROINIT 0x0040
#define GMEM_SHARE 0x2000
#define GMEM_DDESHARE GMEM_SHARE
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define LMEM_FIXED 0x0000
#define LMEM_MOVEABLE 0x0002
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define LHND (LMEM_MOVEABLE | LMEM_ZEROINIT)

// Global and local memory are the same: blocks of the process heap.
// GMEM_FIXED: the handle is the block's address (it may also be freed with
// HeapFree). GMEM_MOVEABLE: the handle names the block; GlobalLock returns
// its address and counts locks. A moveable block of size 0 has no memory
// ("discarded"): GlobalLock gives null until GlobalReAlloc gives it a size.
// GlobalReAlloc keeps the content up to the smaller size, zeroes growth with
// GMEM_ZEROINIT, and keeps the handle of a moveable block (its address may
// change while it is unlocked; a locked one, or a fixed one without
// GMEM_MOVEABLE, is only resized in place). GlobalUnlock returns TRUE while
// locks remain, else FALSE with NO_ERROR; ERROR_NOT_LOCKED when there was
// no lock. GlobalFree returns null, or the handle with ERROR_INVALID_HANDLE.
// GMEM_NOCOMPACT, GMEM_NODISCARD and GMEM_SHARE are accepted and change
// nothing; other flags (GMEM_MODIFY among them) give ERROR_INVALID_PARAMETER.
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
HGLOBAL GlobalReAlloc(HGLOBAL mem, SIZE_T bytes, UINT flags);
HGLOBAL GlobalFree(HGLOBAL mem);
LPVOID GlobalLock(HGLOBAL mem);
BOOL GlobalUnlock(HGLOBAL mem);
SIZE_T GlobalSize(HGLOBAL mem);
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalReAlloc(HLOCAL mem, SIZE_T bytes, UINT flags);
HLOCAL LocalFree(HLOCAL mem);
LPVOID LocalLock(HLOCAL mem);
BOOL LocalUnlock(HLOCAL mem);
SIZE_T LocalSize(HLOCAL mem);

// alignment: a power of two (else null with errno EINVAL). Free with
// _aligned_free only.
void* _aligned_malloc(size_t size, size_t alignment);
void _aligned_free(void* block);

// Debugger output: written to standard error, as it stands, when the
// environment variable CALDRE_DEBUG_OUTPUT is set to anything but "" or "0";
// dropped otherwise. One call is one write, so lines of several threads do
// not mix. Wide text is written as UTF-8.
void OutputDebugStringA(LPCSTR text);
void OutputDebugStringW(LPCWSTR text);
