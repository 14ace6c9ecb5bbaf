// The hotkey's value: the key table, reading both stored shapes, the stored form and the host's
// register arguments, labels, matching key events, and the binding a capture makes.

#include "app/hotkeys/hot_key_binding.h"
#include "app/hotkeys/key_table.h"
#include "tests/support/qt_printers.h"

#include <QSet>
#include <QUuid>

#include <gtest/gtest.h>

namespace tesselvoice {
namespace {

using Json = nlohmann::ordered_json;
using Kind = HotKeyBinding::KeyKind;

// Keys are USB HID usages with the keyboard page 0x07 in the upper half, so left arrow, 0x50 on
// that page, is 0x70050. Stored JSON shows them in decimal: 458762 is 0x7000A, the G key.
constexpr std::int64_t kArrowLeft = 0x70050;
constexpr std::int64_t kF5 = 0x7003E;

// Leaving the modifiers out gives a binding without a list, which is not equal to one with an
// empty list. Scope and identifier are fixed so that whole bindings can be compared.
HotKeyBinding physical(std::int64_t usage, std::optional<QStringList> modifiers = std::nullopt)
{
    return HotKeyBinding::onPhysicalKey(usage, std::move(modifiers), QStringLiteral("system"), QStringLiteral("id"));
}

// Both keys are optional, as an event may be known by its position, by what it types or by both.
HotKeyEvent down(std::optional<std::int64_t> physicalKey, std::optional<std::int64_t> logicalKey,
                 HeldModifiers held = {})
{
    return HotKeyEvent{HotKeyEvent::Kind::Down, physicalKey, logicalKey, held};
}

TEST(KeyTable, PairsEveryKeyOnceWithWhatItTypesOnAUsLayout)
{
    const auto rows = keyTable();
    EXPECT_EQ(rows.size(), 231u);
    QSet<std::int64_t> physicals;
    QSet<std::int64_t> logicals;
    QSet<QString> names;
    for (const auto& row : rows) {
        // Lookups run by physical key, by logical key and by name. A repeated value in any of the
        // three columns would make one of them ambiguous.
        EXPECT_FALSE(physicals.contains(row.physical)) << row.name;
        EXPECT_FALSE(logicals.contains(row.logical)) << row.name;
        EXPECT_FALSE(names.contains(QString::fromLatin1(row.name))) << row.name;
        physicals.insert(row.physical);
        logicals.insert(row.logical);
        names.insert(QString::fromLatin1(row.name));
        // A named key's id lies above every code point; a character's is its code point.
        if (row.logical >= kNamedLogicalKeyBase)
            EXPECT_EQ(row.logical, kNamedLogicalKeyBase + row.physical) << row.name;
        else
            EXPECT_LE(row.logical, 0x10FFFF) << row.name;
    }
    // Rows whose values could easily be mixed up: letters are lower case, the quote key stands for
    // the double quote, and keypad 1 has a row of its own apart from the digit.
    EXPECT_EQ(keyRowByPhysical(usage::kKeyG)->logical, 'g');
    EXPECT_EQ(keyRowByPhysical(usage::kQuote)->logical, '"');
    EXPECT_EQ(keyRowByPhysical(usage::kSpace)->logical, ' ');
    EXPECT_EQ(keyRowByName(u"arrowUp")->physical, usage::kArrowUp);
    EXPECT_EQ(keyRowByName(u"numpad1")->physical, 0x70059);
    EXPECT_EQ(keyRowByName(u"backspace")->physical, 0x7002A);
}

TEST(KeyTable, GivesTheHostItsKeyNamesAndNothingElse)
{
    int named = 0;
    for (const auto& row : keyTable()) {
        const QString name = hostKeyName(row.physical);
        // An empty name means the host cannot register the key. That holds for 167 of the 231
        // rows, so the loop has to skip them.
        if (name.isEmpty())
            continue;
        ++named;
        EXPECT_EQ(name, QString::fromLatin1(row.name));
    }
    // 64 names in all. The fixed count catches a key that is added or lost, while the comparison
    // in the loop only catches a wrong name.
    EXPECT_EQ(named, 26 + 10 + 4 + 24); // letters, digits, Enter Escape Tab Space, F1 to F24
    EXPECT_EQ(hostKeyName(usage::kKeyA), QStringLiteral("keyA"));
    EXPECT_EQ(hostKeyName(usage::kDigit0), QStringLiteral("digit0"));
    EXPECT_EQ(hostKeyName(usage::kF24), QStringLiteral("f24"));
    // Keypad Enter has no host name even though the main Enter does, and a modifier key cannot be
    // a host hotkey by itself.
    EXPECT_EQ(hostKeyName(usage::kNumpadEnter), QString());
    EXPECT_EQ(hostKeyName(usage::kShiftLeft), QString());
}

TEST(KeyTable, ReadsThePhysicalKeyFromEachPlatformsScanCodes)
{
    // X11 key codes are input event codes + 8: G is 34, right Control 97, keypad Enter 96.
    EXPECT_EQ(physicalKeyFromX11KeyCode(34 + 8), usage::kKeyG);
    EXPECT_EQ(physicalKeyFromX11KeyCode(97 + 8), 0x700E4);
    EXPECT_EQ(physicalKeyFromX11KeyCode(96 + 8), usage::kNumpadEnter);
    // Codes below 8 have no input event code once the offset is taken off, so the answer is none
    // rather than some wrapped-around key.
    EXPECT_EQ(physicalKeyFromX11KeyCode(0), std::nullopt);
    // Windows: set-1 codes, 0x100 for the E0 prefix (Enter 0x1C, keypad Enter E0 1C).
    EXPECT_EQ(physicalKeyFromWindowsScanCode(0x22), usage::kKeyG);
    EXPECT_EQ(physicalKeyFromWindowsScanCode(0x1C), usage::kEnter);
    EXPECT_EQ(physicalKeyFromWindowsScanCode(0x11C), usage::kNumpadEnter);
    // The prefix is what separates left Control, 0x1D, from right Control, 0x11D. Dropping it
    // would merge the two.
    EXPECT_EQ(physicalKeyFromWindowsScanCode(0x1D), 0x700E0);
    EXPECT_EQ(physicalKeyFromWindowsScanCode(0x11D), 0x700E4);
}

TEST(KeyTable, ReadsTheLogicalKeyFromQtKeys)
{
    // Qt names letter keys by their upper-case code, 0x47 for G. The logical key is the lower-case
    // 'g', 0x67, whether or not Shift is held.
    EXPECT_EQ(logicalKeyFromQtKey(Qt::Key_G, false), 'g');
    EXPECT_EQ(logicalKeyFromQtKey(Qt::Key_1, false), '1');
    // The flag says that the key is on the keypad. Qt uses the same key value for both 1 keys, so
    // without it they could not be told apart.
    EXPECT_EQ(logicalKeyFromQtKey(Qt::Key_1, true), keyRowByName(u"numpad1")->logical);
    EXPECT_EQ(logicalKeyFromQtKey(Qt::Key_F13, false), keyRowByName(u"f13")->logical);
    EXPECT_EQ(logicalKeyFromQtKey(Qt::Key_Up, false), keyRowByName(u"arrowUp")->logical);
    EXPECT_EQ(logicalKeyFromQtKey(0x0424, false), 0x0444); // Cyrillic EF, lower case
    // Qt::Key_Shift does not tell left from right, and no logical key is returned for it.
    EXPECT_EQ(logicalKeyFromQtKey(Qt::Key_Shift, false), std::nullopt);
}

// One stored value and what it should read as; no expected binding means that reading must fail.
// The name becomes part of the test's name, so it may hold only letters, digits and underscores
// and must be unique.
struct StoredCase {
    const char* name;
    const char* json;
    std::optional<HotKeyBinding> expected; // identifier kGenerated = any generated one
};

// Marks an expected identifier that cannot be known in advance, because reading makes a new one
// when the current shape has none.
const QString kGenerated = QStringLiteral("<generated>");

std::vector<StoredCase> storedCases()
{
    auto with = [](HotKeyBinding binding, QString identifier) {
        binding.identifier = std::move(identifier);
        return binding;
    };
    // Made from the physical G by switching kind and key; the list, still absent, and the scope
    // stay as physical() set them.
    HotKeyBinding logicalG = physical(usage::kKeyG);
    logicalG.keyKind = Kind::Logical;
    logicalG.key = 'g';
    logicalG.identifier = kGenerated;
    // The older shape names its key in keyCode, needs identifier and scope, and turns missing or
    // null modifiers into an empty list. Its unknown scope "q" reads as system. The current shape
    // has a key object, fills in a missing identifier and scope, keeps null modifiers as no list,
    // and fails on an unknown scope. A keyId is tried before usageCode: 103 is 'g' and wins over
    // 458763, the H key, while 7 and 71 are not accepted and fall back to H. 1114112 is 0x110000,
    // one past the last code point, and 55296 is 0xD800, the first surrogate.
    return {
        {"LegacyWithControl", R"({"identifier":"x","keyCode":"keyH","modifiers":["control"],"scope":"system"})",
         with(physical(usage::kKeyH, QStringList{"control"}), "x")},
        {"LegacyNullModifiersIsAnEmptyList", R"({"identifier":"x","keyCode":"arrowUp","modifiers":null,"scope":"q"})",
         with(physical(usage::kArrowUp, QStringList{}), "x")},
        {"LegacyInapp", R"({"identifier":"x","keyCode":"numpad1","scope":"inapp"})",
         [&] {
             auto b = with(physical(0x70059, QStringList{}), "x");
             b.scope = "inapp";
             return b;
         }()},
        {"LegacyEmptyIdentifierIsKept", R"({"identifier":"","keyCode":"keyH","scope":"system"})",
         with(physical(usage::kKeyH, QStringList{}), "")},
        {"LegacyWithoutScope", R"({"identifier":"x","keyCode":"keyH"})", std::nullopt},
        {"LegacyWithoutIdentifier", R"({"keyCode":"keyH","scope":"system"})", std::nullopt},
        {"LegacyUnknownName", R"({"identifier":"x","keyCode":"keyÄ","scope":"system"})", std::nullopt},
        {"CurrentUsageCode", R"({"identifier":"y","key":{"usageCode":458762},"modifiers":null,"scope":"system"})",
         with(physical(usage::kKeyG), "y")},
        {"CurrentKeyIdOnly", R"({"key":{"keyId":103}})", logicalG},
        {"CurrentKeyIdWinsOverUsageCode", R"({"identifier":"y","key":{"keyId":103,"usageCode":458763}})",
         with(logicalG, "y")},
        {"CurrentUnknownKeyIdFallsToUsageCode", R"({"identifier":"y","key":{"keyId":7,"usageCode":458763}})",
         with(physical(usage::kKeyH), "y")},
        // 'G': the toolkit's logical keys for letters are lower case, so no key press makes this one.
        {"CurrentUpperCaseLetterKeyIdFallsToUsageCode", R"({"identifier":"y","key":{"keyId":71,"usageCode":458763}})",
         with(physical(usage::kKeyH), "y")},
        {"CurrentEmptyModifierList", R"({"identifier":"y","key":{"usageCode":458762},"modifiers":[]})",
         with(physical(usage::kKeyG, QStringList{}), "y")},
        {"CurrentUnknownUsage", R"({"key":{"usageCode":12}})", std::nullopt},
        {"CurrentKeyIdPastUnicode", R"({"key":{"keyId":1114112}})", std::nullopt},
        {"CurrentKeyIdASurrogate", R"({"key":{"keyId":55296}})", std::nullopt},
        {"CurrentFractionalUsage", R"({"key":{"usageCode":458762.5}})", std::nullopt},
        {"CurrentKeyNotAnObject", R"({"key":458762})", std::nullopt},
        {"CurrentModifierOutsideTheSix", R"({"key":{"usageCode":458762},"modifiers":["hyper"]})", std::nullopt},
        {"CurrentModifierNotText", R"({"key":{"usageCode":458762},"modifiers":[1]})", std::nullopt},
        {"CurrentModifiersNotAList", R"({"key":{"usageCode":458762},"modifiers":"control"})", std::nullopt},
        {"CurrentOtherScope", R"({"key":{"usageCode":458762},"scope":"global"})", std::nullopt},
        {"CurrentIdentifierNotText", R"({"identifier":5,"key":{"usageCode":458762}})", std::nullopt},
        {"NotAnObject", R"([1,2])", std::nullopt},
    };
}

class StoredValue : public ::testing::TestWithParam<StoredCase> {};

TEST_P(StoredValue, ReadsAsTheBindingOrFails)
{
    const auto& row = GetParam();
    const auto read = HotKeyBinding::fromStoredValue(Json::parse(row.json));
    // Fatal, because the lines below read both values. After it, either both exist or neither
    // does.
    ASSERT_EQ(read.has_value(), row.expected.has_value());
    if (!read)
        return;
    auto expected = *row.expected;
    // A generated identifier is first checked to be a random UUID and then copied into the
    // expectation, so one comparison still covers all the other fields.
    if (expected.identifier == kGenerated) {
        EXPECT_EQ(QUuid::fromString(read->identifier).version(), QUuid::Random);
        expected.identifier = read->identifier;
    }
    EXPECT_EQ(*read, expected);
}

INSTANTIATE_TEST_SUITE_P(Shapes, StoredValue, ::testing::ValuesIn(storedCases()),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(HotKeyBindingForms, StoredFormKeepsItsEntryOrderAndReadsBack)
{
    // The list is stored in the order given, not sorted, since the label shows the modifiers in
    // that same order.
    const auto binding = physical(kF5, QStringList{"control", "shift"});
    EXPECT_EQ(binding.storedForm().dump(),
              R"({"identifier":"id","key":{"usageCode":458814},"modifiers":["control","shift"],"scope":"system"})");
    EXPECT_EQ(physical(usage::kKeyG).storedForm().dump(),
              R"({"identifier":"id","key":{"usageCode":458762},"modifiers":null,"scope":"system"})");
    // The last two differ only in having no list or an empty one. Writing null for the first and
    // [] for the second keeps them apart when read back.
    for (const auto& original : {binding, physical(usage::kKeyG), physical(usage::kKeyG, QStringList{})})
        EXPECT_EQ(HotKeyBinding::fromStoredValue(original.storedForm()), original);
    auto logical = physical(usage::kKeyG);
    logical.keyKind = Kind::Logical;
    logical.key = 'g';
    EXPECT_EQ(logical.storedForm()["key"].dump(), R"({"keyId":103})");
    // The binding holds just the logical key here; the physical key and the name come from the
    // table row that pairs 'g' with the G key.
    EXPECT_EQ(logical.physicalKey(), usage::kKeyG);
    EXPECT_EQ(logical.keyName(), QStringLiteral("keyG"));
}

TEST(HotKeyBindingForms, RegisterArgumentsAreTheStoredFormThenTheKeyName)
{
    using engine::EncodableList;
    using engine::EncodableMap;
    using engine::EncodableValue;
    const auto arguments = HotKeyBinding::defaultBinding().registerArguments();
    const auto* map = arguments.getIf<EncodableMap>();
    ASSERT_NE(map, nullptr);
    // The four stored entries plus keyCode, which is what the host reads the key from.
    ASSERT_EQ(map->size(), 5u);
    QStringList keys;
    for (const auto& [key, value] : *map)
        keys.push_back(key.as<QString>());
    // Entry order is checked by itself, since looking values up by key would not notice a change
    // in it.
    EXPECT_EQ(keys, (QStringList{"identifier", "key", "modifiers", "scope", "keyCode"}));
    EXPECT_EQ(arguments[QStringLiteral("keyCode")], EncodableValue("keyG"));
    EXPECT_TRUE(arguments[QStringLiteral("modifiers")].isNull());
    EXPECT_EQ(arguments[QStringLiteral("key")],
              EncodableValue(EncodableMap{{EncodableValue("usageCode"), EncodableValue(std::int64_t{458762})}}));
    EXPECT_EQ(arguments[QStringLiteral("scope")], EncodableValue("system"));
    EXPECT_EQ(QUuid::fromString(arguments[QStringLiteral("identifier")].as<QString>()).version(), QUuid::Random);

    // The arrow key can be stored but has no host name. Its keyCode is then sent as an empty
    // string, not left out.
    const auto arrow = physical(kArrowLeft, QStringList{"meta"}).registerArguments();
    EXPECT_EQ(arrow[QStringLiteral("keyCode")], EncodableValue(""));
    EXPECT_EQ(arrow[QStringLiteral("modifiers")], EncodableValue(EncodableList{EncodableValue("meta")}));
}

TEST(HotKeyBindingForms, DefaultBindingIsGWithoutAListAndAFreshIdentifier)
{
    const auto first = HotKeyBinding::defaultBinding();
    const auto second = HotKeyBinding::defaultBinding();
    EXPECT_EQ(first.keyKind, Kind::Physical);
    EXPECT_EQ(first.key, 458762);
    EXPECT_FALSE(first.modifiers.has_value());
    EXPECT_EQ(first.scope, QStringLiteral("system"));
    // Each call makes a new identifier, so two default bindings never compare equal as a whole.
    EXPECT_NE(first.identifier, second.identifier);
}

TEST(HotKeyLabel, ShowsModifiersThenTheKey)
{
    // Modifiers keep their stored order, so the two F5 rows get different labels. Keys the host
    // cannot name get the fixed text "Phím đã chọn" in place of a name. Caps Lock and Fn are left
    // out of the label even when they are stored.
    const std::vector<std::pair<HotKeyBinding, QString>> cases = {
        {HotKeyBinding::defaultBinding(), "G"},
        {physical(0x70024, QStringList{"alt"}), "Alt + 7"},
        {physical(kF5, QStringList{"control", "shift"}), "Ctrl + Shift + F5"},
        {physical(kF5, QStringList{"shift", "control"}), "Shift + Ctrl + F5"},
        {physical(usage::kF24), "F24"},
        {physical(usage::kSpace), "SPACE"},
        {physical(usage::kEnter), "ENTER"},
        {physical(usage::kEscape), "ESCAPE"},
        {physical(usage::kTab), "TAB"},
        {physical(kArrowLeft, QStringList{"meta"}), "Win + Phím đã chọn"},
        {physical(usage::kShiftLeft, QStringList{"shift"}), "Shift + Phím đã chọn"},
        {physical(usage::kKeyH, QStringList{"capsLock", "fn", "control"}), "Ctrl + H"},
    };
    for (const auto& [binding, label] : cases)
        EXPECT_EQ(hotKeyLabel(binding), label);
}

TEST(HotKeyMatching, EitherKeyWithExactlyTheBindingsModifiers)
{
    // Case keeps a reference to its binding, so these three have to be named objects that live as
    // long as the table.
    const auto g = HotKeyBinding::defaultBinding();
    const auto ctrlH = physical(usage::kKeyH, QStringList{"control"});
    const auto physicalA = physical(usage::kKeyA);
    struct Case {
        const char* what;
        const HotKeyBinding& binding;
        HotKeyEvent event;
        bool matches;
    };
    // A match needs a key-down event, an equal physical or logical key, and held modifiers that
    // are the same set as the binding's. No list counts as no modifiers, so Shift+G does not fire
    // plain G, and Ctrl+Alt+H does not fire Ctrl+H.
    const std::vector<Case> cases = {
        {"G", g, down(usage::kKeyG, 'g'), true},
        {"G with Shift held", g, down(usage::kKeyG, 'g', {.shift = true}), false},
        {"G repeated", g, {HotKeyEvent::Kind::Repeat, usage::kKeyG, 'g', {}}, false},
        {"G released", g, {HotKeyEvent::Kind::Up, usage::kKeyG, 'g', {}}, false},
        {"Ctrl+H", ctrlH, down(usage::kKeyH, 'h', {.control = true}), true},
        {"H alone", ctrlH, down(usage::kKeyH, 'h'), false},
        {"Ctrl+Alt+H", ctrlH, down(usage::kKeyH, 'h', {.control = true, .alt = true}), false},
        // French layout: physical Q types "a", physical A types "q"; both fire a binding on A.
        {"the key typing a", physicalA, down(0x70014, 'a'), true},
        {"the A key typing q", physicalA, down(usage::kKeyA, 'q'), true},
        {"another key", g, down(usage::kKeyH, 'h'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matchesHotKey(c.binding, c.event), c.matches) << c.what;

    // Caps Lock is no modifier to Qt: G with it on is still plain G.
    EXPECT_TRUE(matchesHotKey(g, HotKeyEvent::fromQt(HotKeyEvent::Kind::Down, Qt::Key_G, 34 + 8, Qt::NoModifier)));
    // A logical key without a physical pair matches by its logical key only.
    HotKeyBinding cyrillic = physical(0);
    // The usage 0 given to physical() is only a placeholder: kind and key are both replaced here.
    cyrillic.keyKind = Kind::Logical;
    cyrillic.key = 0x0444;
    EXPECT_TRUE(matchesHotKey(cyrillic, down(usage::kKeyA, 0x0444)));
    // The same physical key as above, but typing another character. With no physical pair in the
    // table, the position alone must not match.
    EXPECT_FALSE(matchesHotKey(cyrillic, down(usage::kKeyA, 'a')));
}

TEST(HotKeyCapture, TakesThePhysicalKeyWithModifiersInTheirFixedOrder)
{
    // Key code 35 + 8 = 43 is the H key. The flags are named here as Shift, Meta, Control, yet the
    // list must come out as control, shift, meta, so equal combinations are always stored alike.
    const auto captured =
        capturedBinding(HotKeyEvent::fromQt(HotKeyEvent::Kind::Down, Qt::Key_H, 35 + 8,
                                            Qt::ShiftModifier | Qt::MetaModifier | Qt::ControlModifier));
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->keyKind, Kind::Physical);
    EXPECT_EQ(captured->key, usage::kKeyH);
    EXPECT_EQ(captured->modifiers, (QStringList{"control", "shift", "meta"}));
    EXPECT_EQ(captured->scope, QStringLiteral("system"));
    // A capture makes a new identifier instead of reusing that of an earlier binding.
    EXPECT_EQ(QUuid::fromString(captured->identifier).version(), QUuid::Random);

    // With nothing held, the captured binding has an empty list, whereas the default binding for
    // the same key has none. Both match the same presses but are stored differently.
    const auto plain = capturedBinding(HotKeyEvent::fromQt(HotKeyEvent::Kind::Down, Qt::Key_G, 34 + 8, {}));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->modifiers, QStringList{}); // a list, even when empty
}

TEST(HotKeyCapture, AKeyOutsideTheTableIsKeptByWhatItTypesAndReadsBackAfterARestart)
{
    // A Cyrillic layout's key whose scan code the table does not hold: X11 key code 8, which no key has.
    const auto captured = capturedBinding(HotKeyEvent::fromQt(HotKeyEvent::Kind::Down, 0x424, 8, Qt::AltModifier));
    ASSERT_TRUE(captured);
    // With no physical key to go by, the capture falls back to the logical one: Qt's upper-case
    // 0x424 becomes the lower-case 0x444.
    EXPECT_EQ(captured->keyKind, Kind::Logical);
    EXPECT_EQ(captured->key, 0x444);

    // Goes through text as a settings file would, so it also shows that keyId 0x444, which has no
    // row in the table, is accepted when read.
    const auto read = HotKeyBinding::fromStoredValue(Json::parse(captured->storedForm().dump()));
    ASSERT_TRUE(read) << captured->storedForm().dump();
    EXPECT_EQ(*read, *captured);
    // The same key press that made the binding has to fire it after reading, with Alt included.
    EXPECT_TRUE(matchesHotKey(*read, HotKeyEvent::fromQt(HotKeyEvent::Kind::Down, 0x424, 8, Qt::AltModifier)));
}

} // namespace
} // namespace tesselvoice
