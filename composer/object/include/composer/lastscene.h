// Where the composer reads and writes its last scene set ("last_scene.path"),
// and the one rule for local files that a client names and the engine
// writes (the last scene set; the frame checksum list).
#pragma once

#include <cstddef>
#include <string>

#include <oaidl.h>

namespace composer {

// "last_scene.path" resolved: an absolute path or URL as it is, a relative
// one against the composer module's file (each leading "..\" or "../"
// climbs one folder from the module's folder). Empty when there is no path:
// a null or empty text, or one of parent steps and separators only.
std::u16string LastScenePathResolve(const OLECHAR* path);

// The safe form of such a path: an absolute local path (no URL, no drive or
// network name) of at most 2,600 characters without a "." or ".." segment,
// in an existing folder, naming a regular file or nothing (a symbolic link,
// a folder or a device is refused). S_OK with its local (UTF-8) form in
// `local`; E_INVALIDARG for a text that is no such path,
// HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) without the folder,
// HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) for a link or a file that is
// not regular.
HRESULT LocalFilePathCheck(const std::u16string& path, std::string* local);

// Writes the bytes to a path that passes LocalFilePathCheck: into a new
// temporary file beside it, then renamed over it, so that a reader sees
// the old file or the new one and a failure leaves the old one whole. The
// check's result, or the error of the write.
HRESULT FileReplaceWrite(const std::u16string& path, const void* data, size_t size);

}  // namespace composer
