// The rules both hosts share: key names, modifier names, and the one registration with its
// answers, over a small stand-in for the system's table of registered hotkeys.
#include "app/hotkeys/key_table.h"
#include "host/common/hotkey_keys.h"
#include "host/common/hotkey_registration.h"
#include "host/common/register_arguments.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <utility>

namespace {

using namespace tesselvoice::host;

// One key name and the virtual key expected for it; 0 stands for a name that gives no key.
struct KeyCase {
    const char* name;
    std::uint32_t virtualKey;
};

class KeyNames : public testing::TestWithParam<KeyCase> {};

TEST_P(KeyNames, GiveTheirVirtualKey)
{
    EXPECT_EQ(virtualKeyForKeyName(GetParam().name), GetParam().virtualKey) << '"' << GetParam().name << '"';
}

// Function keys count up from f1 at 0x70, so the key is 0x6F plus the number: f24 gives 0x6F + 24
// = 0x87, and f25 is refused. As strtol skips leading blanks, takes a sign and stops at the first
// non-digit, "f 5" is 5, "f+3" is 3 and "f1x" is 1. The very long numbers must be refused too, not
// wrapped into the range. "key@" and "key[" hold the characters just before A and just after Z.
// Cases are named by index because test names can't hold characters such as blanks or "@".
INSTANTIATE_TEST_SUITE_P(
    Table, KeyNames,
    testing::Values(
        // letters: "key" and one upper-case letter, nothing else
        KeyCase{"keyA", 0x41}, KeyCase{"keyG", 0x47}, KeyCase{"keyZ", 0x5A}, KeyCase{"keyg", 0}, KeyCase{"KeyG", 0},
        KeyCase{"keyGG", 0}, KeyCase{"key", 0}, KeyCase{"key@", 0}, KeyCase{"key[", 0},
        // digits
        KeyCase{"digit0", 0x30}, KeyCase{"digit9", 0x39}, KeyCase{"digit", 0}, KeyCase{"digit10", 0},
        KeyCase{"Digit1", 0}, KeyCase{"digitA", 0},
        // function keys, read the way strtol reads the number
        KeyCase{"f1", 0x70}, KeyCase{"f12", 0x7B}, KeyCase{"f24", 0x87}, KeyCase{"f25", 0}, KeyCase{"f0", 0},
        KeyCase{"f", 0}, KeyCase{"F1", 0}, KeyCase{"f-1", 0}, KeyCase{"f 5", 0x74}, KeyCase{"f+3", 0x72},
        KeyCase{"f07", 0x76}, KeyCase{"f1x", 0x70}, KeyCase{"fx1", 0}, KeyCase{"f99999999999999999999999", 0},
        KeyCase{"f-99999999999999999999999", 0},
        // the four named keys, exactly
        KeyCase{"space", 0x20}, KeyCase{"enter", 0x0D}, KeyCase{"escape", 0x1B}, KeyCase{"tab", 0x09},
        KeyCase{"Space", 0}, KeyCase{"return", 0}, KeyCase{"esc", 0}, KeyCase{"tab ", 0},
        // nothing else
        KeyCase{"", 0}, KeyCase{"capsLock", 0}, KeyCase{"numpad1", 0}),
    [](const testing::TestParamInfo<KeyCase>& p) { return "case" + std::to_string(p.index); });

// Flags are combined as a set: a repeated name changes nothing, and a name that differs in case or
// is unknown adds nothing instead of failing the whole list. "meta" is the name that gives
// kModWin; "win" and "super" give no flag.
TEST(ModifierNames, CombineTheFourFlagsAndSkipEverythingElse)
{
    EXPECT_EQ(modifierFlagsForNames({}), 0u);
    EXPECT_EQ(modifierFlagsForNames({"alt"}), kModAlt);
    EXPECT_EQ(modifierFlagsForNames({"control", "capsLock", "shift"}), kModControl | kModShift);
    EXPECT_EQ(modifierFlagsForNames({"meta", "fn", "alt", "control", "shift"}),
              kModAlt | kModControl | kModShift | kModWin);
    EXPECT_EQ(modifierFlagsForNames({"Control", "ALT", "win", "super", ""}), 0u);
    EXPECT_EQ(modifierFlagsForNames({"shift", "shift"}), kModShift);
}

/// The system's table of hotkeys: who holds which combination. The host registers as "host";
/// other programs can take combinations before it.
class Desk final : public HotkeyGrabber {
public:
    using Combination = std::pair<std::uint32_t, std::uint32_t>; // flags, virtual key
    // Keyed by combination, so a combination has one holder at a time. Tests write "game" here
    // directly to play another program.
    std::map<Combination, std::string> holders;
    // Counts attempts, refused ones included.
    int grabs = 0;
    // Counts calls, whether or not there was anything to release, so a needless call shows up in
    // the tests.
    int releases = 0;

    // Returns the first entry held by "host". One answer is enough, because grab() reports a
    // second registration as a test failure.
    [[nodiscard]] std::optional<Combination> hostHolds() const
    {
        for (const auto& [combination, holder] : holders) {
            if (holder == "host")
                return combination;
        }
        return std::nullopt;
    }

    // Accepts every key, so the unsupported_key answers expected below can't come from this check;
    // they come from names that give no virtual key.
    [[nodiscard]] bool supportsKey(std::uint32_t) const override { return true; }
    // emplace leaves an existing entry alone and reports false, so a combination held by "game"
    // stays with the game and the grab is refused. The check for an earlier holding has to come
    // before it, as a successful grab would otherwise trip it.
    bool grab(std::uint32_t flags, std::uint32_t key) override
    {
        ++grabs;
        // One id per window: a second registration under it would be a fault of the host.
        EXPECT_FALSE(hostHolds().has_value()) << "registered twice under one id";
        return holders.emplace(Combination{flags, key}, "host").second;
    }
    // Erases the host's entry whatever its combination and leaves other holders alone. The return
    // right after erase matters: the iterator is no longer valid for another step of the loop.
    void release() override
    {
        ++releases;
        for (auto it = holders.begin(); it != holders.end(); ++it) {
            if (it->second == "host") {
                holders.erase(it);
                return;
            }
        }
    }
    // This text and the one below are expected word for word inside the error answers, which shows
    // that the registration passes on the grabber's own wording.
    [[nodiscard]] std::string unsupportedKeyMessage() const override { return "unsupported here"; }
    [[nodiscard]] std::string registerFailedMessage() const override { return "refused here"; }
};

// Takes any channel value for both entries, so that a test can also pass wrong types, such as an
// integer as the key code.
ChannelValue registerArguments(ChannelValue keyCode, ChannelValue modifiers)
{
    return ChannelMap{{"keyCode", std::move(keyCode)}, {"modifiers", std::move(modifiers)}};
}

// Reads the arguments for every method, not just "register", so unregister and unknown methods
// must cope with whatever the reading gives. Left out, the arguments are a null value.
HotkeyAnswer call(HotkeyRegistration& registration, const char* method, const ChannelValue& arguments = {})
{
    return registration.answer(method, readRegisterArguments(arguments));
}

// The name becomes part of the test's name, so it must be unique in the table and made of letters,
// digits and underscores.
struct ArgumentCase {
    const char* name;
    ChannelValue arguments;
    HotkeyAnswer answer;
};

class RegisterArgumentsTable : public testing::TestWithParam<ArgumentCase> {};

// Every refusal before the system is asked keeps the earlier registration in force.
TEST_P(RegisterArgumentsTable, IsAnsweredAndKeepsTheEarlierHotkeyWhenRefused)
{
    Desk desk;
    HotkeyRegistration registration(desk);
    // Puts Alt+H in force first, so that a refusal has something to lose.
    ASSERT_EQ(call(registration, "register", registerArguments("keyH", ChannelList{"alt"})), HotkeyAnswer::success());

    EXPECT_EQ(call(registration, "register", GetParam().arguments), GetParam().answer);
    // Every error in this table arises before a grab, so Alt+H must still be held. A combination
    // refused by the system is different: there the earlier one is already gone.
    if (GetParam().answer.kind == HotkeyAnswer::Kind::Error) {
        EXPECT_EQ(desk.hostHolds(), (Desk::Combination{kModAlt, 'H'}));
    }
    // Checked for accepted and refused cases alike: the registration's own view must agree with
    // the table.
    EXPECT_EQ(registration.registered(), desk.hostHolds().has_value());
}

// The first three answers share one code and differ in their message: no map at all, a map without
// one of the entries, and a key code that isn't a text. A text that names no key gets the fourth,
// with its own code.
const HotkeyAnswer kMissing = HotkeyAnswer::error("invalid_arguments", "Hotkey settings are missing");
const HotkeyAnswer kLacking = HotkeyAnswer::error("invalid_arguments", "Hotkey keyCode or modifiers are missing");
const HotkeyAnswer kInvalidKey = HotkeyAnswer::error("invalid_arguments", "Hotkey keyCode is invalid");
const HotkeyAnswer kUnsupported = HotkeyAnswer::error("unsupported_key", "unsupported here");

// An entry that is present but null differs from one that is absent: null modifiers are accepted
// and mean none, while a map without the entry is answered with kLacking. An entry counts only
// under its text key, so "keyG" stored under the integer 1 is lacking as well. "keyg" is a text
// and so passes the reading, but it names no key and ends as kUnsupported.
INSTANTIATE_TEST_SUITE_P(
    Table, RegisterArgumentsTable,
    testing::Values(
        ArgumentCase{"no_arguments", ChannelValue(), kMissing}, ArgumentCase{"a_list", ChannelList{"keyG"}, kMissing},
        ArgumentCase{"a_text", ChannelValue("keyG"), kMissing}, ArgumentCase{"empty_map", ChannelMap{}, kLacking},
        ArgumentCase{"no_modifiers_entry", ChannelMap{{"keyCode", "keyG"}}, kLacking},
        ArgumentCase{"no_key_entry", ChannelMap{{"modifiers", ChannelValue()}}, kLacking},
        ArgumentCase{"key_under_an_integer_key", ChannelMap{{1, "keyG"}, {"modifiers", ChannelValue()}}, kLacking},
        ArgumentCase{"integer_key_code", registerArguments(71, ChannelValue()), kInvalidKey},
        ArgumentCase{"null_key_code", registerArguments(ChannelValue(), ChannelValue()), kInvalidKey},
        ArgumentCase{"lower_case_letter", registerArguments("keyg", ChannelValue()), kUnsupported},
        ArgumentCase{"upper_case_k", registerArguments("KeyG", ChannelValue()), kUnsupported},
        ArgumentCase{"f25", registerArguments("f25", ChannelValue()), kUnsupported},
        ArgumentCase{"f0", registerArguments("f0", ChannelValue()), kUnsupported},
        ArgumentCase{"f_alone", registerArguments("f", ChannelValue()), kUnsupported},
        ArgumentCase{"empty_key", registerArguments("", ChannelValue()), kUnsupported},
        // accepted ones, for contrast: extra entries are ignored, odd modifiers count as none
        ArgumentCase{"extra_entries",
                     ChannelMap{{"scope", "system"},
                                {"keyCode", "keyG"},
                                {"modifiers", ChannelValue()},
                                {"key", ChannelMap{{"usageCode", 458762}}}},
                     HotkeyAnswer::success()},
        ArgumentCase{"modifiers_a_text", registerArguments("f24", "control"), HotkeyAnswer::success()}),
    [](const testing::TestParamInfo<ArgumentCase>& p) { return std::string(p.param.name); });

TEST(HotkeyRegistration, RegistersTheKeyWithTheNamedModifiersOnly)
{
    Desk desk;
    HotkeyRegistration registration(desk);
    EXPECT_EQ(call(registration, "register", registerArguments("keyG", ChannelValue())), HotkeyAnswer::success());
    EXPECT_EQ(desk.hostHolds(), (Desk::Combination{0, 'G'}));

    // "capsLock" and the integer 7 are skipped inside the list, which leaves control and shift;
    // f24 is 0x87.
    EXPECT_EQ(call(registration, "register", registerArguments("f24", ChannelList{"control", "capsLock", 7, "shift"})),
              HotkeyAnswer::success());
    EXPECT_EQ(desk.hostHolds(), (Desk::Combination{kModControl | kModShift, 0x87}));
    EXPECT_EQ(desk.holders.size(), 1u) << "the earlier combination is released first";
}

// The host's own entry is already in the table, so the second grab would be refused if the first
// were not released before it.
TEST(HotkeyRegistration, RegisteringTheSameCombinationAgainSucceeds)
{
    Desk desk;
    HotkeyRegistration registration(desk);
    const ChannelValue arguments = registerArguments("keyG", ChannelList{"control"});
    EXPECT_EQ(call(registration, "register", arguments), HotkeyAnswer::success());
    EXPECT_EQ(call(registration, "register", arguments), HotkeyAnswer::success());
    EXPECT_EQ(desk.hostHolds(), (Desk::Combination{kModControl, 'G'}));
}

// The earlier combination is released before the new one is tried, so this refusal leaves the host
// with no hotkey at all, and the other program's entry is untouched.
TEST(HotkeyRegistration, ACombinationHeldElsewhereIsRefusedAndLeavesNoneRegistered)
{
    Desk desk;
    desk.holders[{kModControl, 'G'}] = "game";
    HotkeyRegistration registration(desk);
    ASSERT_EQ(call(registration, "register", registerArguments("keyH", ChannelValue())), HotkeyAnswer::success());

    EXPECT_EQ(call(registration, "register", registerArguments("keyG", ChannelList{"control"})),
              HotkeyAnswer::error("register_failed", "refused here"));
    EXPECT_FALSE(desk.hostHolds().has_value()) << "the earlier combination was given up first";
    EXPECT_FALSE(registration.registered());
    EXPECT_EQ(desk.holders.at({kModControl, 'G'}), "game");

    // Nothing is held, so unregistering asks the system for nothing.
    const int releases = desk.releases;
    EXPECT_EQ(call(registration, "unregister"), HotkeyAnswer::success());
    EXPECT_EQ(desk.releases, releases);
}

// Of the three unregister calls, the first and the last find nothing held, so the count of
// releases ends at 1. The text passed as arguments is ignored.
TEST(HotkeyRegistration, UnregisterAlwaysSucceedsAndReleasesOnlyWhatIsHeld)
{
    Desk desk;
    HotkeyRegistration registration(desk);
    EXPECT_EQ(call(registration, "unregister", ChannelValue("ignored")), HotkeyAnswer::success());
    EXPECT_EQ(desk.releases, 0);

    ASSERT_EQ(call(registration, "register", registerArguments("space", ChannelList{"meta"})), HotkeyAnswer::success());
    EXPECT_EQ(call(registration, "unregister"), HotkeyAnswer::success());
    EXPECT_FALSE(desk.hostHolds().has_value());
    EXPECT_EQ(call(registration, "unregister"), HotkeyAnswer::success());
    EXPECT_EQ(desk.releases, 1);
}

// Method names are matched exactly: a capital letter, a longer name or a trailing blank is enough
// for notImplemented. The arguments are valid ones, so a grab would happen if any of these names
// were taken for "register".
TEST(HotkeyRegistration, OtherMethodsAreNotImplementedWhateverTheirArguments)
{
    Desk desk;
    HotkeyRegistration registration(desk);
    for (const char* method : {"hotkeyPressed", "Register", "registerHotkey", "", "unregister "}) {
        EXPECT_EQ(call(registration, method, registerArguments("keyG", ChannelValue())), HotkeyAnswer::notImplemented())
            << '"' << method << '"';
    }
    EXPECT_EQ(desk.grabs, 0);
}

TEST(HotkeyRegistration, ClosingReleasesTheHotkeyWithoutAnUnregister)
{
    Desk desk;
    {
        HotkeyRegistration registration(desk);
        ASSERT_EQ(call(registration, "register", registerArguments("keyG", ChannelValue())), HotkeyAnswer::success());
        // Releases at once but leaves the object usable: the register after it succeeds.
        registration.releaseForClose();
        EXPECT_FALSE(desk.hostHolds().has_value());
        ASSERT_EQ(call(registration, "register", registerArguments("keyJ", ChannelValue())), HotkeyAnswer::success());
    }
    EXPECT_FALSE(desk.hostHolds().has_value()) << "released when the registration goes";
    // One release comes from releaseForClose() and one from the end of the scope. Registering keyJ
    // adds none, as nothing was held by then.
    EXPECT_EQ(desk.releases, 2);
}

// While the program's own window is active, the system holds nothing: the window's keys are its
// own. The module's view of the registration (the answers, registered()) does not change.
TEST(HotkeyRegistration, LetsTheSystemHoldTheHotkeyOnlyWhileTheWindowIsNotActive)
{
    Desk desk;
    HotkeyRegistration registration(desk);
    ASSERT_EQ(call(registration, "register", registerArguments("keyG", ChannelValue())), HotkeyAnswer::success());
    EXPECT_EQ(desk.hostHolds(), (Desk::Combination{0, 'G'}));

    registration.setWindowActive(true);
    EXPECT_FALSE(desk.hostHolds().has_value());
    // registered() tells what the module asked for, and held() whether the system has it at the
    // moment; the two part ways while the window is active.
    EXPECT_TRUE(registration.registered());
    registration.setWindowActive(true); // told twice: nothing more to release
    EXPECT_EQ(desk.releases, 1);

    // Registered while active: the system is still asked, so a held combination is refused as
    // before, and a free one is let go again until the window is left.
    desk.holders[{kModControl, 'J'}] = "game";
    EXPECT_EQ(call(registration, "register", registerArguments("keyJ", ChannelList{"control"})),
              HotkeyAnswer::error("register_failed", "refused here"));
    // The refusal also ends the earlier keyG registration, although the system was not holding it
    // at that moment.
    EXPECT_FALSE(registration.registered());
    // The grab succeeds and is released again before the answer comes back, so the table is empty
    // although the module is told success.
    EXPECT_EQ(call(registration, "register", registerArguments("f5", ChannelList{"alt"})), HotkeyAnswer::success());
    EXPECT_FALSE(desk.hostHolds().has_value());
    registration.setWindowActive(false);
    // Leaving the window grabs the latest accepted combination, Alt and f5 (0x6F + 5 = 0x74), not
    // the keyG registered first.
    EXPECT_EQ(desk.hostHolds(), (Desk::Combination{kModAlt, 0x74}));
    EXPECT_TRUE(registration.held());

    // Unregistered while active: nothing comes back when the window is left.
    registration.setWindowActive(true);
    EXPECT_EQ(call(registration, "unregister"), HotkeyAnswer::success());
    registration.setWindowActive(false);
    EXPECT_FALSE(desk.hostHolds().has_value());
    EXPECT_FALSE(registration.registered());
}

TEST(HotkeyRegistration, ACombinationTakenByAnotherProgramMeanwhileIsTakenBackLater)
{
    Desk desk;
    HotkeyRegistration registration(desk);
    ASSERT_EQ(call(registration, "register", registerArguments("keyG", ChannelValue())), HotkeyAnswer::success());
    registration.setWindowActive(true);
    // While the window is active the combination is free in the table, so another program can take
    // it.
    desk.holders[{0, 'G'}] = "game";
    registration.setWindowActive(false);
    // The grab on leaving the window is refused, but the registration is kept, which is what
    // allows another try later.
    EXPECT_FALSE(registration.held()) << "the game has it now";
    EXPECT_TRUE(registration.registered());
    EXPECT_EQ(desk.holders.at({0, 'G'}), "game");

    desk.holders.erase({0, 'G'});
    // The combination is free again, but the test goes through active and back to inactive, since
    // leaving the window is what makes the host ask for it.
    registration.setWindowActive(true);
    registration.setWindowActive(false);
    EXPECT_EQ(desk.hostHolds(), (Desk::Combination{0, 'G'}));

    // Closing while the window is active has nothing to give back.
    registration.setWindowActive(true);
    const int releases = desk.releases;
    registration.releaseForClose();
    EXPECT_EQ(desk.releases, releases);
    // Closing must also forget the registration: otherwise leaving the window here would grab keyG
    // again.
    registration.setWindowActive(false);
    EXPECT_FALSE(desk.hostHolds().has_value());
}

// The Linux host grabs the physical key: for each key name, the same key as the application's
// key table gives (which is where the key's native code in a key event is looked up).
TEST(KeyNames, GiveThePhysicalKeyOfTheApplicationsKeyTable)
{
    // Counts the rows that have a host name, so that the loop can't pass by skipping them all.
    int names = 0;
    for (const tesselvoice::KeyTableRow& row : tesselvoice::keyTable()) {
        const QString name = tesselvoice::hostKeyName(row.physical);
        if (name.isEmpty())
            continue;
        ++names;
        const std::uint32_t virtualKey = virtualKeyForKeyName(name.toStdString());
        // Checked before the codes are compared, so that a name the host doesn't know is reported
        // as such.
        ASSERT_NE(virtualKey, 0u) << name.toStdString();
        // Two routes must meet: from the name through the virtual key to the input event code, and
        // the code in the key table's own row.
        EXPECT_EQ(inputEventCodeForVirtualKey(virtualKey), row.evdev) << name.toStdString();
    }
    EXPECT_EQ(names, 26 + 10 + 24 + 4); // letters, digits, function keys, the four named ones
    // 0x86 is 0x6F + 23. The code is written out here, so this check doesn't depend on the key
    // table.
    EXPECT_EQ(inputEventCodeForVirtualKey(0x86), 193u) << "F23";
    // A virtual key that none of the names gives has no code, and 0 says so.
    EXPECT_EQ(inputEventCodeForVirtualKey(0x25), 0u) << "an arrow key has no name";
}

} // namespace
