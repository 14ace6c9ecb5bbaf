#pragma once

// The key names and modifier names the application module sends with "register", turned into the
// Windows virtual-key code and RegisterHotKey modifier flags. Both hosts use these numbers: the
// Windows host hands them to RegisterHotKey, the X11 host maps them onto the physical key codes and masks.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tesselvoice::host {

/// The one identifier every registration, release and WM_HOTKEY test uses ("PV").
inline constexpr int kHotkeyId = 20566;

/// RegisterHotKey's modifier flags (MOD_ALT, MOD_CONTROL, MOD_SHIFT, MOD_WIN).
inline constexpr std::uint32_t kModAlt = 0x0001;
inline constexpr std::uint32_t kModControl = 0x0002;
inline constexpr std::uint32_t kModShift = 0x0004;
inline constexpr std::uint32_t kModWin = 0x0008;

/// Windows virtual-key codes of the non-letter keys a key name can give.
inline constexpr std::uint32_t kVkTab = 0x09;
inline constexpr std::uint32_t kVkReturn = 0x0D;
inline constexpr std::uint32_t kVkEscape = 0x1B;
inline constexpr std::uint32_t kVkSpace = 0x20;
inline constexpr std::uint32_t kVkF1 = 0x70;
inline constexpr std::uint32_t kVkF24 = 0x87;

/// "keyA".."keyZ", "digit0".."digit9", "f1".."f24", "space", "enter", "escape", "tab" (exact and
/// case-sensitive) give their virtual-key code; anything else gives 0.
[[nodiscard]] std::uint32_t virtualKeyForKeyName(std::string_view name);

/// The Linux input event code of the physical key a virtual-key code from the key-name table
/// stands for (the key at that place on a US keyboard; F13 to F24 are 183 to 194), 0 for any other
/// code. X11 key codes are these plus 8.
[[nodiscard]] std::uint16_t inputEventCodeForVirtualKey(std::uint32_t virtualKey);

/// OR of the flags of "alt", "control", "shift" and "meta"; other names are skipped. Never
/// MOD_NOREPEAT: holding the combination repeats it, as the keyboard does.
[[nodiscard]] std::uint32_t modifierFlagsForNames(const std::vector<std::string>& names);

} // namespace tesselvoice::host
