// Files whose names come from properties or documents (the composer's
// last-scene file, the checksum file, the media copies of an exported
// playlist): the one rule for writing them, and the writes that follow it.
//
// The rule: the path is an absolute local path ("/..."; no URL, no drive or
// network name) without a ".." segment and without NUL, its folder exists,
// and the path itself is no symbolic link: a regular file or nothing yet.
// Writes go to a temporary file beside the target (opened exclusively, never
// through a link) that is then renamed over it, so a reader never sees half
// a file and a link planted at the name is replaced, never followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <atlbase.h>
#include <wtypes.h>

namespace XMLParse {

// S_OK when `path` may be written by the rule above; E_INVALIDARG for a
// path that is not absolute and local or has ".."; E_ACCESSDENIED for a
// link or anything but a regular file at the name;
// HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) when the folder is missing.
HRESULT SafeTargetCheck(const OLECHAR* path);

// Replaces the file at `path` with `size` bytes (checked by the rule; the
// temporary file goes again when anything fails). The bytes reach the disk
// before the rename (fsync).
HRESULT SafeFileReplace(const OLECHAR* path, const void* data, size_t size);

// The same with the bytes made piece by piece: `next` fills at most `room`
// bytes of `buffer` and answers how many it filled (0: the end). With
// `durable` false the rename does not wait for the disk: readers still never
// see half a file, but after a power cut the file may be shorter (for files
// that are rebuilt from what they check, such as the frame checksum lists).
HRESULT SafeFileReplaceFrom(const OLECHAR* path, const std::function<size_t(uint8_t* buffer, size_t room)>& next,
                            bool durable);

// Copies the file `source` into the folder of the file `document` under
// the source's file-name part and returns the copy's path in `target`. A
// file of that name with the same content is reused; a different file, the
// document itself or a link is never written over: the copy takes the next
// free name "name (2).ext", "name (3).ext", ... The copy is written to a
// temporary name and renamed to a name that is still free (never over a
// file made meanwhile).
HRESULT SafeFileCopyInto(const OLECHAR* source, const OLECHAR* document, CComBSTR& target);

}  // namespace XMLParse
