#pragma once

#include <string>
#include <vector>

namespace tesselvoice::host::win32 {

/// Opens a console of the process's own (when run under a debugger) and points the standard
/// streams at it.
void OpenDebugConsole();
/// The command-line arguments after the program path, as UTF-8; empty when they cannot be split.
std::vector<std::string> CommandLineArgumentsUtf8();
/// UTF-8 of a NUL-terminated UTF-16 text; empty for no text and for text that is not valid UTF-16.
std::string Utf16ToUtf8(const wchar_t* text);

} // namespace tesselvoice::host::win32
