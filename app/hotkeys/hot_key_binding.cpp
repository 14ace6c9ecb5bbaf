/*
 * Converts a hotkey binding between its stored JSON, its registration arguments and its label, and
 * tests key events against it. A binding names its key either by physical usage code or by logical
 * id, and the key table translates between the two wherever the other is needed. Stored values
 * enter through fromStoredValue, which hands them to one of two shape readers. Toolkit events
 * first become a HotKeyEvent through fromQt, which can then be compared with a binding or turned
 * into a new one by capturedBinding.
 */
#include "app/hotkeys/hot_key_binding.h"

#include "app/hotkeys/key_table.h"

#include <QUuid>

#include <algorithm>
#include <array>

namespace tesselvoice {
namespace {

using Json = nlohmann::ordered_json;

// The names are compared case-sensitively. "capsLock" and "fn" are accepted and written back, but
// matchesHotKey and hotKeyLabel look at only the other four.
const std::array<QString, 6> kModifierNames = {
    QStringLiteral("alt"), QStringLiteral("capsLock"), QStringLiteral("control"),
    QStringLiteral("fn"),  QStringLiteral("meta"),     QStringLiteral("shift"),
};

QString newIdentifier()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// The value must already be known to be a string: get<std::string>() throws on any other type, so
// callers check is_string() first.
QString fromJsonText(const Json& value)
{
    return QString::fromStdString(value.get<std::string>());
}

/// A list of modifier names; none when an entry is not one of the six names.
std::optional<QStringList> readModifierList(const Json& value)
{
    QStringList names;
    for (const auto& entry : value) {
        // One bad entry rejects the whole list instead of being dropped: ["control", "Shift"]
        // gives none because of the capital S. Order and duplicates are kept.
        if (!entry.is_string())
            return std::nullopt;
        const QString name = fromJsonText(entry);
        if (std::find(kModifierNames.begin(), kModifierNames.end(), name) == kModifierNames.end())
            return std::nullopt;
        names.push_back(name);
    }
    return names;
}

/// The older shape: the key by its lower-camel-case name, every entry but "modifiers" required.
std::optional<HotKeyBinding> readLegacyShape(const Json& value)
{
    // Indexing a const object needs the key to exist. fromStoredValue has already found "keyCode"
    // and checked that it is text.
    const KeyTableRow* row = keyRowByName(fromJsonText(value["keyCode"]));
    if (!row)
        return std::nullopt;
    const auto identifier = value.find("identifier");
    if (identifier == value.end() || !identifier->is_string())
        return std::nullopt;
    // A missing or null list becomes an empty list here, while readCurrentShape leaves it unset;
    // storedForm then writes [] for this binding, not null.
    QStringList modifiers;
    if (const auto list = value.find("modifiers"); list != value.end() && !list->is_null()) {
        if (!list->is_array())
            return std::nullopt;
        auto names = readModifierList(*list);
        if (!names)
            return std::nullopt;
        modifiers = std::move(*names);
    }
    const auto scope = value.find("scope");
    if (scope == value.end() || !scope->is_string())
        return std::nullopt;
    // Any text other than "inapp" is taken as "system", whereas readCurrentShape rejects a scope
    // it does not know.
    const QString scopeText =
        fromJsonText(*scope) == QLatin1String("inapp") ? QStringLiteral("inapp") : QStringLiteral("system");
    auto binding = HotKeyBinding::onPhysicalKey(row->physical, std::move(modifiers), scopeText);
    // Set after the call because onPhysicalKey would replace an empty identifier with a new one.
    binding.identifier = fromJsonText(*identifier); // kept as stored, even when empty
    return binding;
}

/// A logical key the toolkit knows: a row of the table, or a key that types a character (its id is
/// the character's code point, in lower case as key events give it), which a capture keeps when
/// its scan code is not in the table.
bool isKnownLogicalKey(std::int64_t id)
{
    // The table is asked first, so its ids are accepted even when they lie outside the code point
    // range tested below.
    if (keyRowByLogical(id))
        return true;
    const bool control = id < 0x20 || (id >= 0x7F && id <= 0x9F);
    const bool surrogate = id >= 0xD800 && id <= 0xDFFF;
    // The range test must come before the cast to char32_t, which would cut a larger id down to 32
    // bits and could make it look valid.
    if (control || surrogate || id < 0 || id > 0x10FFFF)
        return false;
    const auto character = static_cast<char32_t>(id);
    // Without a table row, 0x61 (a) passes, 0x41 (A) fails because it lowers to 0x61, and 0x31 (1)
    // passes because it has no case.
    return QChar::toLower(character) == character;
}

// Only "key" is required. Other entries may be missing or null, but one of the wrong type rejects
// the whole binding.
std::optional<HotKeyBinding> readCurrentShape(const Json& value)
{
    HotKeyBinding binding;
    if (const auto identifier = value.find("identifier"); identifier != value.end() && !identifier->is_null()) {
        if (!identifier->is_string())
            return std::nullopt;
        binding.identifier = fromJsonText(*identifier);
    } else {
        // The new identifier exists only in this result, so reading the same value again gives a
        // different one until the binding is stored.
        binding.identifier = newIdentifier();
    }

    const auto key = value.find("key");
    if (key == value.end() || !key->is_object())
        return std::nullopt;
    const auto keyId = key->find("keyId");
    const auto usageCode = key->find("usageCode");
    // "keyId" wins when both ids are present; an unknown or non-integer one falls through to
    // "usageCode" instead of failing at once.
    if (keyId != key->end() && keyId->is_number_integer() && isKnownLogicalKey(keyId->get<std::int64_t>())) {
        binding.keyKind = HotKeyBinding::KeyKind::Logical;
        binding.key = keyId->get<std::int64_t>();
    } else if (usageCode != key->end() && usageCode->is_number_integer() &&
               keyRowByPhysical(usageCode->get<std::int64_t>())) {
        binding.keyKind = HotKeyBinding::KeyKind::Physical;
        binding.key = usageCode->get<std::int64_t>();
    } else {
        return std::nullopt;
    }

    if (const auto list = value.find("modifiers"); list != value.end() && !list->is_null()) {
        if (!list->is_array())
            return std::nullopt;
        // No value after this assignment means a bad entry, not a missing list, so it must be
        // rejected here.
        binding.modifiers = readModifierList(*list);
        if (!binding.modifiers)
            return std::nullopt;
    }

    if (const auto scope = value.find("scope"); scope != value.end() && !scope->is_null()) {
        if (!scope->is_string())
            return std::nullopt;
        binding.scope = fromJsonText(*scope);
        if (binding.scope != QLatin1String("system") && binding.scope != QLatin1String("inapp"))
            return std::nullopt;
    }
    return binding;
}

} // namespace

HotKeyBinding HotKeyBinding::defaultBinding()
{
    return onPhysicalKey(usage::kKeyG, std::nullopt);
}

// The usage code is not checked against the table. An empty identifier asks for a fresh one.
HotKeyBinding HotKeyBinding::onPhysicalKey(std::int64_t usage, std::optional<QStringList> modifiers, QString scope,
                                           QString identifier)
{
    HotKeyBinding binding;
    binding.keyKind = KeyKind::Physical;
    binding.key = usage;
    binding.modifiers = std::move(modifiers);
    binding.scope = std::move(scope);
    binding.identifier = identifier.isEmpty() ? newIdentifier() : std::move(identifier);
    return binding;
}

// A logical key without a table row has no physical counterpart, so callers must handle none.
std::optional<std::int64_t> HotKeyBinding::physicalKey() const
{
    if (keyKind == KeyKind::Physical)
        return key;
    const KeyTableRow* row = keyRowByLogical(key);
    return row ? std::optional<std::int64_t>(row->physical) : std::nullopt;
}

std::optional<std::int64_t> HotKeyBinding::logicalKey() const
{
    if (keyKind == KeyKind::Logical)
        return key;
    const KeyTableRow* row = keyRowByPhysical(key);
    return row ? std::optional<std::int64_t>(row->logical) : std::nullopt;
}

QString HotKeyBinding::keyName() const
{
    const auto physical = physicalKey();
    return physical ? hostKeyName(*physical) : QString();
}

// Writes the shape readCurrentShape reads, with exactly one of the two key ids. Unset modifiers
// become null and an empty list becomes [], so the difference survives a round trip. A text
// "keyCode" must not be added here, since fromStoredValue would then choose the older shape.
nlohmann::ordered_json HotKeyBinding::storedForm() const
{
    Json form = Json::object();
    form["identifier"] = identifier.toStdString();
    form["key"] = Json::object({{keyKind == KeyKind::Physical ? "usageCode" : "keyId", key}});
    if (modifiers) {
        Json list = Json::array();
        for (const auto& name : *modifiers)
            list.push_back(name.toStdString());
        form["modifiers"] = std::move(list);
    } else {
        form["modifiers"] = nullptr;
    }
    form["scope"] = scope.toStdString();
    return form;
}

// Carries the same fields as storedForm plus the key's name, which is empty when the key has no
// physical code.
engine::EncodableValue HotKeyBinding::registerArguments() const
{
    engine::EncodableMap keyEntry;
    keyEntry.emplace_back(engine::EncodableValue(keyKind == KeyKind::Physical ? "usageCode" : "keyId"),
                          engine::EncodableValue(key));
    engine::EncodableValue modifierValue;
    if (modifiers) {
        engine::EncodableList list;
        for (const auto& name : *modifiers)
            list.emplace_back(name);
        modifierValue = engine::EncodableValue(std::move(list));
    }
    engine::EncodableMap arguments;
    arguments.emplace_back(engine::EncodableValue("identifier"), engine::EncodableValue(identifier));
    arguments.emplace_back(engine::EncodableValue("key"), engine::EncodableValue(std::move(keyEntry)));
    arguments.emplace_back(engine::EncodableValue("modifiers"), std::move(modifierValue));
    arguments.emplace_back(engine::EncodableValue("scope"), engine::EncodableValue(scope));
    arguments.emplace_back(engine::EncodableValue("keyCode"), engine::EncodableValue(keyName()));
    return engine::EncodableValue(std::move(arguments));
}

std::optional<HotKeyBinding> HotKeyBinding::fromStoredValue(const nlohmann::ordered_json& value)
{
    if (!value.is_object())
        return std::nullopt;
    // The shape is chosen by this entry alone: once "keyCode" is text, a failure in the older
    // reader is final and the current one is not tried.
    if (const auto keyCode = value.find("keyCode"); keyCode != value.end() && keyCode->is_string())
        return readLegacyShape(value);
    return readCurrentShape(value);
}

// A key name "Key G" would be lowered to "key g", stripped to "g" and shown as "G"; with modifiers
// control and shift the label is "Ctrl + Shift + G". Modifiers appear in their stored order.
QString hotKeyLabel(const HotKeyBinding& binding)
{
    QString keyText = binding.keyName().toLower();
    keyText.remove(QStringLiteral("key"));
    keyText.remove(QStringLiteral("digit"));
    keyText = keyText.trimmed().toUpper();
    // Covers a key without a name as well as a name with nothing left after the stripping.
    if (keyText.isEmpty())
        keyText = QStringLiteral("Phím đã chọn");

    QStringList parts;
    for (const auto& name : binding.modifiers.value_or(QStringList())) {
        if (name == QLatin1String("control"))
            parts.push_back(QStringLiteral("Ctrl"));
        else if (name == QLatin1String("alt"))
            parts.push_back(QStringLiteral("Alt"));
        else if (name == QLatin1String("shift"))
            parts.push_back(QStringLiteral("Shift"));
        else if (name == QLatin1String("meta"))
            parts.push_back(QStringLiteral("Win"));
    }
    parts.push_back(keyText);
    return parts.join(QStringLiteral(" + "));
}

HotKeyEvent HotKeyEvent::fromQt(Kind kind, int qtKey, std::uint32_t nativeScanCode, Qt::KeyboardModifiers modifiers)
{
    HotKeyEvent event;
    event.kind = kind;
    event.logicalKey = logicalKeyFromQtKey(qtKey, modifiers.testFlag(Qt::KeypadModifier));
#ifdef Q_OS_WIN
    event.physicalKey = physicalKeyFromWindowsScanCode(nativeScanCode);
#else
    event.physicalKey = physicalKeyFromX11KeyCode(nativeScanCode);
#endif
    // A nonzero scan code that gave no physical key is left that way, so capturedBinding falls
    // back to the logical key.
    if (!event.physicalKey && nativeScanCode == 0 && event.logicalKey) {
        // A synthesised event carries no scan code: the key that produces its character stands in.
        if (const KeyTableRow* row = keyRowByLogical(*event.logicalKey))
            event.physicalKey = row->physical;
    }
    event.held.control = modifiers.testFlag(Qt::ControlModifier);
    event.held.alt = modifiers.testFlag(Qt::AltModifier);
    event.held.shift = modifiers.testFlag(Qt::ShiftModifier);
    event.held.meta = modifiers.testFlag(Qt::MetaModifier);
    return event;
}

bool matchesHotKey(const HotKeyBinding& binding, const HotKeyEvent& event)
{
    if (event.kind != HotKeyEvent::Kind::Down)
        return false;
    const auto logical = binding.logicalKey();
    const auto physical = binding.physicalKey();
    // The binding's side is tested first because two empty optionals compare equal, which would
    // make an unknown key match an unknown key.
    const bool logicalMatch = logical && event.logicalKey == logical;
    const bool physicalMatch = physical && event.physicalKey == physical;
    if (!logicalMatch && !physicalMatch)
        return false;
    const QStringList modifiers = binding.modifiers.value_or(QStringList());
    const std::array<std::pair<bool, const char*>, 4> tests = {{
        {event.held.control, "control"},
        {event.held.alt, "alt"},
        {event.held.shift, "shift"},
        {event.held.meta, "meta"},
    }};
    // The held modifiers must equal the listed ones exactly: a binding with only control fails
    // while control and shift are both down. An unset list counts as empty.
    return std::ranges::all_of(tests, [&](const auto& test) {
        return test.first == modifiers.contains(QLatin1String(test.second));
    });
}

// Ignores the event's kind and its modifiers, so the key's release is still recognised when a
// modifier was let go first.
bool isOfHotKeyKey(const HotKeyBinding& binding, const HotKeyEvent& event)
{
    const auto logical = binding.logicalKey();
    const auto physical = binding.physicalKey();
    return (logical && event.logicalKey == logical) || (physical && event.physicalKey == physical);
}

// The modifier list is always set, even when empty, and in a fixed order. The physical key is
// preferred; with neither key known there is nothing to bind.
std::optional<HotKeyBinding> capturedBinding(const HotKeyEvent& event)
{
    QStringList modifiers;
    if (event.held.control)
        modifiers.push_back(QStringLiteral("control"));
    if (event.held.alt)
        modifiers.push_back(QStringLiteral("alt"));
    if (event.held.shift)
        modifiers.push_back(QStringLiteral("shift"));
    if (event.held.meta)
        modifiers.push_back(QStringLiteral("meta"));
    if (event.physicalKey)
        return HotKeyBinding::onPhysicalKey(*event.physicalKey, std::move(modifiers));
    if (!event.logicalKey)
        return std::nullopt;
    // The 0 is only a placeholder: the call supplies the identifier, scope and modifiers, and the
    // next two lines must replace kind and key together.
    HotKeyBinding binding = HotKeyBinding::onPhysicalKey(0, std::move(modifiers));
    binding.keyKind = HotKeyBinding::KeyKind::Logical;
    binding.key = *event.logicalKey;
    return binding;
}

} // namespace tesselvoice
