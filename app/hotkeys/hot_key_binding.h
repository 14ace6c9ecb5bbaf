#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace tesselvoice {

/// The microphone hotkey: one key (physical USB HID usage, or a logical key id), an optional
/// ordered list of modifier names, a scope and an identifier. Immutable value.
struct HotKeyBinding {
    enum class KeyKind { Physical, Logical };
    KeyKind keyKind = KeyKind::Physical;
    std::int64_t key = 0x7000A; // physical G
    std::optional<QStringList> modifiers;
    QString scope = QStringLiteral("system");
    QString identifier;
    bool operator==(const HotKeyBinding&) const = default;
};

} // namespace tesselvoice
