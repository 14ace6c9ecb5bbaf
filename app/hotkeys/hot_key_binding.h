#pragma once

#include "engine/encodable_value.h"

#include <nlohmann/json.hpp>

#include <QString>
#include <QStringList>
#include <Qt>

#include <cstdint>
#include <optional>

namespace tesselvoice {

/// The microphone hotkey: one key (a physical key's USB HID usage, or a logical key id, see
/// key_table.h), an optional ordered list of modifier names, a scope and an identifier. A binding
/// without a modifier list and one with an empty list are different values and are stored
/// differently.
struct HotKeyBinding {
    enum class KeyKind { Physical, Logical };
    KeyKind keyKind = KeyKind::Physical;
    std::int64_t key = 0;
    std::optional<QStringList> modifiers;
    QString scope = QStringLiteral("system");
    QString identifier;

    bool operator==(const HotKeyBinding&) const = default;

    /// Physical G, no modifier list, scope "system", a new identifier.
    [[nodiscard]] static HotKeyBinding defaultBinding();
    /// A binding on a physical key; an empty identifier is replaced by a new random UUID.
    [[nodiscard]] static HotKeyBinding onPhysicalKey(std::int64_t usage, std::optional<QStringList> modifiers,
                                                     QString scope = QStringLiteral("system"), QString identifier = {});

    /// The key itself when physical, else the physical key paired with it; none without a pair.
    [[nodiscard]] std::optional<std::int64_t> physicalKey() const;
    /// The key itself when logical, else the logical key paired with it; none without a pair.
    [[nodiscard]] std::optional<std::int64_t> logicalKey() const;
    /// The host's name of the physical key ("keyG", "f5"), or the empty text.
    [[nodiscard]] QString keyName() const;

    /// The stored form: "identifier", "key" ({"usageCode"} or {"keyId"}), "modifiers", "scope".
    [[nodiscard]] nlohmann::ordered_json storedForm() const;
    /// The arguments of the host's "register": the stored form's entries, then "keyCode".
    [[nodiscard]] engine::EncodableValue registerArguments() const;
    /// A binding from a stored value of either shape (the older one names its key in "keyCode"),
    /// or none when the value is not a valid binding.
    [[nodiscard]] static std::optional<HotKeyBinding> fromStoredValue(const nlohmann::ordered_json& value);
};

/// The text that shows a binding to the player: "Ctrl + Shift + F5", "G", "Win + Phím đã chọn".
[[nodiscard]] QString hotKeyLabel(const HotKeyBinding& binding);

/// Which of the four modifiers the toolkit reports as held (each counting its left and right key).
struct HeldModifiers {
    bool control = false;
    bool alt = false;
    bool shift = false;
    bool meta = false;
};

/// A key event as the hotkey sees it.
struct HotKeyEvent {
    enum class Kind { Down, Repeat, Up };
    Kind kind = Kind::Down;
    std::optional<std::int64_t> physicalKey;
    std::optional<std::int64_t> logicalKey;
    HeldModifiers held;

    /// From a Qt key event's values: the physical key from its native scan code (or, for an
    /// event without one, from the key it produced), the logical key from its Qt key.
    [[nodiscard]] static HotKeyEvent fromQt(Kind kind, int qtKey, std::uint32_t nativeScanCode,
                                            Qt::KeyboardModifiers modifiers);
    /// A key press as QML hands it over: a key-down, or a repeat when `autoRepeat`.
    [[nodiscard]] static HotKeyEvent fromQtPress(int qtKey, std::uint32_t nativeScanCode, int modifiers,
                                                 bool autoRepeat)
    {
        return fromQt(autoRepeat ? Kind::Repeat : Kind::Down, qtKey, nativeScanCode,
                      Qt::KeyboardModifiers::fromInt(modifiers));
    }
};

/// Whether an event presses the binding: a key-down whose logical or physical key is the
/// binding's, with exactly the binding's control, alt, shift and meta held.
[[nodiscard]] bool matchesHotKey(const HotKeyBinding& binding, const HotKeyEvent& event);

/// Whether an event is of the binding's key (its logical or physical key), of any kind and
/// whatever modifiers are held.
[[nodiscard]] bool isOfHotKeyKey(const HotKeyBinding& binding, const HotKeyEvent& event);
/// Whether an event lets go of the binding's key: a key-up of that key, whatever modifiers are
/// still held (they may have been let go first).
[[nodiscard]] inline bool releasesHotKey(const HotKeyBinding& binding, const HotKeyEvent& event)
{
    return event.kind == HotKeyEvent::Kind::Up && isOfHotKeyKey(binding, event);
}

/// The binding a key-down makes in the hotkey dialog: its physical key, with the held modifiers
/// in the order control, alt, shift, meta. A key the table does not know is kept by its logical
/// key; none when the event identifies no key at all.
[[nodiscard]] std::optional<HotKeyBinding> capturedBinding(const HotKeyEvent& event);

} // namespace tesselvoice
