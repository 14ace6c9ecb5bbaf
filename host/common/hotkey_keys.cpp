#include "host/common/hotkey_keys.h"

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

} // namespace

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
