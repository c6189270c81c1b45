// The platform services start-up and the log use, over the Win32 subset.
// Text between UTF-8 and UTF-16: the platform's codec (caldre::Utf8ToUtf16,
// caldre::Utf16ToUtf8 in win32/text.h).
#pragma once

#include <string>

namespace caldre::host {

// The system's common application-data folder, with a trailing "/".
// Raises EngineError when the system does not give it.
std::string GetSystemProgramDataDir();
// The engine's data folder: <common application data>/Brisvane/Quellstage/engine/
std::string EngineFolder();
// Full path of the running program.
std::string ProgramPath();
// Creates a folder with every missing parent; raises EngineError on failure.
void ForceFolder(const std::string& path);

}  // namespace caldre::host
