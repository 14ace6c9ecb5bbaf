#include "host/common/hotkey_keys.h"

#include <array>
#include <cerrno>
#include <cstdlib>

namespace tesselvoice::host {
namespace {

// "f" then a number read the way strtol reads it: leading blanks and a sign are fine, reading
// stops at the first non-digit. The module only ever sends "f1".."f24"; this is the rule the
// channel has always had, so other senders see the same answers.
std::uint32_t functionKey(std::string_view name)
{
    if (name.size() < 2 || name.front() != 'f')
        return 0;
    const std::string digits(name.substr(1)); // strtol needs a terminated string
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(digits.c_str(), &end, 10);
    if (end == digits.c_str() || errno == ERANGE || number < 1 || number > 24)
        return 0;
    return kVkF1 + static_cast<std::uint32_t>(number - 1);
}

// Input event codes (linux/input-event-codes.h) of the letters A..Z and the digits 0..9.
constexpr std::array<std::uint16_t, 26> kLetterCodes{30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                                     49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
constexpr std::array<std::uint16_t, 10> kDigitCodes{11, 2, 3, 4, 5, 6, 7, 8, 9, 10};

} // namespace

std::uint16_t inputEventCodeForVirtualKey(std::uint32_t virtualKey)
{
    if (virtualKey >= 'A' && virtualKey <= 'Z')
        return kLetterCodes[virtualKey - 'A'];
    if (virtualKey >= '0' && virtualKey <= '9')
        return kDigitCodes[virtualKey - '0'];
    if (virtualKey >= kVkF1 && virtualKey <= kVkF24) {
        const std::uint32_t n = virtualKey - kVkF1 + 1;
        if (n <= 10)
            return static_cast<std::uint16_t>(58 + n); // F1 59 .. F10 68
        if (n <= 12)
            return static_cast<std::uint16_t>(76 + n); // F11 87, F12 88
        return static_cast<std::uint16_t>(170 + n);    // F13 183 .. F24 194
    }
    switch (virtualKey) {
    case kVkSpace:
        return 57;
    case kVkReturn:
        return 28;
    case kVkEscape:
        return 1;
    case kVkTab:
        return 15;
    default:
        return 0;
    }
}

std::uint32_t virtualKeyForKeyName(std::string_view name)
{
    if (name.size() == 4 && name.substr(0, 3) == "key" && name[3] >= 'A' && name[3] <= 'Z')
        return static_cast<std::uint32_t>(name[3]);
    if (name.size() == 6 && name.substr(0, 5) == "digit" && name[5] >= '0' && name[5] <= '9')
        return static_cast<std::uint32_t>(name[5]);
    if (const std::uint32_t key = functionKey(name))
        return key;
    if (name == "space")
        return kVkSpace;
    if (name == "enter")
        return kVkReturn;
    if (name == "escape")
        return kVkEscape;
    if (name == "tab")
        return kVkTab;
    return 0;
}

std::uint32_t modifierFlagsForNames(const std::vector<std::string>& names)
{
    std::uint32_t flags = 0;
    for (const std::string& name : names) {
        if (name == "alt")
            flags |= kModAlt;
        else if (name == "control")
            flags |= kModControl;
        else if (name == "shift")
            flags |= kModShift;
        else if (name == "meta")
            flags |= kModWin;
    }
    return flags;
}

} // namespace tesselvoice::host
