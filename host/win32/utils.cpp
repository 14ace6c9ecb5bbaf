/*
 * Start-up helpers for a console and for text conversion. The argument list is split by Windows as
 * UTF-16, then converted entry by entry.
 */
#include "host/win32/utils.h"

#include "host/win32/embedding.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <iostream>

namespace tesselvoice::host::win32 {

void OpenDebugConsole()
{
    if (!AllocConsole())
        return;
    FILE* reopened = nullptr;
    // Output streams only; stdin is left as it was.
    freopen_s(&reopened, "CONOUT$", "w", stdout);
    freopen_s(&reopened, "CONOUT$", "w", stderr);
    std::ios::sync_with_stdio();
    ViewController::ResyncOutputStreams();
}

std::vector<std::string> CommandLineArgumentsUtf8()
{
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!arguments)
        return {};
    std::vector<std::string> converted;
    // The first one is the program's own path.
    for (int i = 1; i < count; ++i)
        converted.push_back(Utf16ToUtf8(arguments[i]));
    // The array and its strings are one block, so this single call frees both, after the copies
    // are made.
    LocalFree(arguments);
    return converted;
}

std::string Utf16ToUtf8(const wchar_t* text)
{
    if (!text)
        return {};
    // Stops at 32767 units; longer text is cut there. The length leaves out the terminator, so the
    // converted size does too: a lone "é" is 1 unit in and 2 bytes out.
    const int length = static_cast<int>(wcsnlen(text, 32767));
    const int needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, nullptr, 0, nullptr, nullptr);
    // Zero means invalid UTF-16 or an empty text; both give an empty string.
    if (needed == 0)
        return {};
    std::string converted(static_cast<std::size_t>(needed), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, converted.data(), needed, nullptr, nullptr) ==
        0)
        return {};
    return converted;
}

} // namespace tesselvoice::host::win32
