#pragma once

// The keyboard keys the hotkey knows, as one table: each row pairs a physical key (a USB HID
// usage: page in the upper 16 bits, usage ID in the lower 16) with the logical key it produces on a
// US layout without modifiers, under the key's lower-camel-case name, with the native codes that
// identify the physical key in a key event on Linux and on Windows.
//
// Logical key ids: a key that produces a character has the Unicode code point of that character
// (letters lower case: physical G produces logical 'g' = 0x67). A key that produces no character
// (Enter, the arrows, the numeric keypad's keys, modifiers, media buttons, ...) has a named id:
// kNamedLogicalKeyBase plus the usage code of its physical key, so named ids lie above every code
// point and never collide with one.

#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <span>

namespace tesselvoice {

inline constexpr std::int64_t kNamedLogicalKeyBase = 0x1'0000'0000;

namespace usage {
inline constexpr std::int64_t kKeyA = 0x70004;
inline constexpr std::int64_t kKeyG = 0x7000A;
inline constexpr std::int64_t kKeyH = 0x7000B;
inline constexpr std::int64_t kDigit1 = 0x7001E;
inline constexpr std::int64_t kDigit0 = 0x70027;
inline constexpr std::int64_t kEnter = 0x70028;
inline constexpr std::int64_t kEscape = 0x70029;
inline constexpr std::int64_t kTab = 0x7002B;
inline constexpr std::int64_t kSpace = 0x7002C;
inline constexpr std::int64_t kQuote = 0x70034;
inline constexpr std::int64_t kF1 = 0x7003A;
inline constexpr std::int64_t kF12 = 0x70045;
inline constexpr std::int64_t kF13 = 0x70068;
inline constexpr std::int64_t kF24 = 0x70073;
inline constexpr std::int64_t kArrowUp = 0x70052;
inline constexpr std::int64_t kNumpadEnter = 0x70058;
inline constexpr std::int64_t kShiftLeft = 0x700E1;
} // namespace usage

struct KeyTableRow {
    const char* name;      // lower camel case, as stored in older settings ("keyA", "arrowUp")
    std::int64_t logical;  // the logical key id (see above)
    std::int64_t physical; // the USB HID usage code
    std::uint16_t evdev;   // Linux input event code (X11 key code minus 8); 0: none
    std::uint16_t windows; // set-1 scan code, 0x100 marking the E0 prefix; 0: none
};

/// Every row of the key correspondence table. No physical key and no logical key occurs twice.
[[nodiscard]] std::span<const KeyTableRow> keyTable();

[[nodiscard]] const KeyTableRow* keyRowByPhysical(std::int64_t physical);
[[nodiscard]] const KeyTableRow* keyRowByLogical(std::int64_t logical);
/// A row by its lower-camel-case name ("keyH", "arrowUp", "numpad1").
[[nodiscard]] const KeyTableRow* keyRowByName(QStringView name);

/// The name the host's key parser understands for a physical key ("keyA", "digit7", "f13",
/// "enter", "escape", "tab", "space"), or the empty text for every other key.
[[nodiscard]] QString hostKeyName(std::int64_t physical);

/// The physical key of a key event's native scan code: X11 key codes on Linux, set-1 scan codes
/// with the extended bit (0x100) on Windows. None for 0 (a synthesised event) and unknown codes.
[[nodiscard]] std::optional<std::int64_t> physicalKeyFromX11KeyCode(std::uint32_t keyCode);
[[nodiscard]] std::optional<std::int64_t> physicalKeyFromWindowsScanCode(std::uint32_t scanCode);

/// The logical key of a Qt key event: a character's code point (letters lower case), a named key,
/// or none (a modifier, whose side Qt does not tell, or a key the table does not hold).
[[nodiscard]] std::optional<std::int64_t> logicalKeyFromQtKey(int qtKey, bool keypad);

} // namespace tesselvoice
