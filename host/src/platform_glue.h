// The platform services start-up and the log use, over the Win32 subset.
#pragma once

#include <string>

namespace caldre::host {

std::u16string Utf8ToUtf16(const std::string& text);
std::string Utf16ToUtf8(const char16_t* text);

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
