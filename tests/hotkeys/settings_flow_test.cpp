// The settings file and hotkey flows of the home page state over real parts: the file in a
// temporary APPDATA folder, device tokens in a real Secret Service (tests/support/with_keyring.sh),
// the host's hotkey channel played by the test over the real messenger and codec, and the fake
// room where the microphone is toggled.

#include "app/connection/voice_home_page_state.h"
#include "app/hotkeys/hot_key_dialog.h"
#include "app/hotkeys/key_table.h"
#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "plugins/secure_storage/keychain_secure_store.h"
#include "tests/support/connected_state.h"
#include "tests/support/fake_room.h"
#include "tests/support/flow.h"
#include "tests/support/qt_printers.h"
#include "tests/support/state_peer.h"

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tesselvoice::test {
namespace {

using Json = nlohmann::ordered_json;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodResult;

// The token is filed under the ID in its dashed form. Tests that type or remember 123456789 still
// expect this entry to be found, because the lookup turns those digits into 123-456-789 first.
const QString kTokenKey = QStringLiteral("tesselvoice.device_token.123-456-789");

/// The host's end of the hotkey channel: records every call, answers "register" as told.
struct Host {
    // The handler is set in the constructor body, after the answer and the list exist, and it
    // captures this, so a Host must stay at the address where it was built. Each call is recorded
    // before it is answered, so a test that has seen a save finish can rely on its "register"
    // being in the list.
    explicit Host(engine::BinaryMessenger& side) : channel(side, QStringLiteral("tesselvoice/windows_hotkey"))
    {
        channel.setMethodCallHandler([this](const engine::MethodCall& call, engine::MethodChannel::Reply reply) {
            calls.push_back(call);
            // The answer is read when the call arrives, not when the handler is set, so a test can
            // change registerAnswer between two saves. Every other method, "unregister" among
            // them, succeeds whatever registerAnswer holds.
            reply(call.method == QLatin1String("register") ? registerAnswer : MethodResult::success());
        });
    }
    // Returns the arguments of the "register" calls in order of arrival, as copies. An
    // "unregister" appears only in calls, which is why tests that expect the key to be let go look
    // there.
    [[nodiscard]] std::vector<EncodableValue> registrations() const
    {
        std::vector<EncodableValue> found;
        for (const auto& call : calls)
            if (call.method == QLatin1String("register"))
                found.push_back(call.arguments);
        return found;
    }
    engine::MethodChannel channel;
    MethodResult registerAnswer = MethodResult::success();
    std::vector<engine::MethodCall> calls;
};

// Gives each test its own folder, messenger and host, and at most one state that it disposes
// itself. Member order matters: host is built from messenger, so messenger must be declared before
// it, and the state, declared last, is destroyed first while everything it uses still exists.
class SettingsFlow : public ::testing::Test {
public:
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body but still run TearDown, which
        // therefore has to cope with a state that was never made.
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("TV_KEYRING_SCRIPT"))
            << "run this program through tests/support/with_keyring.sh";
        ASSERT_TRUE(appData.isValid());
        // The folder is new for each test, but the Secret Service is shared by all tests of the
        // run. A token written by an earlier test would otherwise make a device look verified in
        // this one.
        runFlow(store->remove(kTokenKey));
    }
    void TearDown() override
    {
        // Tests that run several rounds dispose and reset the state themselves, so it may be null
        // by now. The events are drained afterwards, while the host and the messenger are still
        // alive to receive what the disposed state left under way.
        if (state) {
            state->dispose();
            state.reset();
        }
        drainEvents(20ms);
    }

    // Each call describes the same folder, Secret Service and host, so states made one after
    // another see what the earlier ones stored. The messenger is passed as a plain pointer into
    // the fixture and must outlive every state made from it.
    VoiceHomePageServices services()
    {
        VoiceHomePageServices made;
        made.messenger = &messenger.moduleSide();
        made.secureStore = store;
        made.settingsLocation.appData = appData.path();
        return made;
    }
    /// A state after initState, with its two loaders finished reading.
    std::shared_ptr<VoiceHomePageState> start()
    {
        state = VoiceHomePageState::create(services());
        state->initState();
        // Both conditions are needed: the binding may be known while the other loader still holds
        // the settings lock. The check is an EXPECT because ASSERT cannot be used in a function
        // that returns a value. A file whose binding is not a text never yields a hotkey, so a
        // test of that case must not use this helper.
        EXPECT_TRUE(waitUntil([this] { return state->hotKey().has_value() && !state->settingsLock().held(); }));
        return state;
    }

    [[nodiscard]] QString filePath() const { return appData.path() + QStringLiteral("/TesselVoice/settings.json"); }
    void writeFile(const QByteArray& content) const
    {
        QDir().mkpath(appData.path() + QStringLiteral("/TesselVoice"));
        QFile file(filePath());
        // Opening with WriteOnly truncates, so the file holds exactly the given content whatever
        // an earlier round left there. The content reaches the disk when the QFile is destroyed at
        // the end of the function, so a state started after the call reads all of it.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    [[nodiscard]] QByteArray fileContent() const
    {
        QFile file(filePath());
        // The placeholder keeps a missing file apart from an empty one in a failure message, and
        // since it is not JSON, a test that parses the content fails too.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no file>");
    }

    QTemporaryDir appData;
    engine::Messenger messenger;
    Host host{messenger.hostSide()};
    std::shared_ptr<SecureStore> store = std::make_shared<KeychainSecureStore>();
    std::shared_ptr<VoiceHomePageState> state;
};

// ---- remembering the player ID ----------------------------------------------------------------

TEST_F(SettingsFlow, RememberingWithAnEmptyFieldAsksForTheIdAndWritesNothing)
{
    start();
    state->identityController().setText(QStringLiteral("   "));
    runFlow(state->_toggleRememberIdentity());
    EXPECT_EQ(state->statusText(), QStringLiteral("Nhập Orvane ID trước khi lưu"));
    EXPECT_FALSE(state->rememberIdentity());
    EXPECT_FALSE(QFile::exists(filePath()));
}

TEST_F(SettingsFlow, TheToggleStoresTheTrimmedIdAndForgetsItKeepingOtherKeysInOrder)
{
    // The keys are deliberately not in alphabetical order, so a rewrite that sorted them would
    // show. The nested array with null checks that values the program does not know are carried
    // over unchanged.
    writeFile(R"({"z.first":1,"a.second":{"n":[true,null]},"m.third":"x"})");
    start();
    state->identityController().setText(QStringLiteral("  123456789 "));
    runFlow(state->_toggleRememberIdentity());
    EXPECT_TRUE(state->rememberIdentity());
    // The comparison is of exact bytes: the new key goes to the end, and "  123456789 " loses its
    // blanks but gets no dashes. The file keeps what the player typed; only the token lookup uses
    // the dashed form.
    EXPECT_EQ(fileContent(),
              R"({"z.first":1,"a.second":{"n":[true,null]},"m.third":"x","tesselvoice.saved_identity":"123456789"})");

    // Turning it off removes the key even with an empty field, and keeps the device token.
    runFlow(store->write(kTokenKey, QStringLiteral("dev-1")));
    state->identityController().setText({});
    runFlow(state->_toggleRememberIdentity());
    EXPECT_FALSE(state->rememberIdentity());
    EXPECT_EQ(fileContent(), R"({"z.first":1,"a.second":{"n":[true,null]},"m.third":"x"})");
    EXPECT_EQ(runFlow(store->read(kTokenKey)), QStringLiteral("dev-1"));
}

TEST_F(SettingsFlow, AFileThatIsNotAnObjectIsReplacedByTheKeysWritten)
{
    // The four contents are valid JSON of the wrong kind twice, broken syntax, and a text with
    // invalid UTF-8, where the byte C3 announces a second byte that 28 cannot be. In each case
    // nothing is kept and the toggle writes a fresh object.
    for (const QByteArray& content :
         {QByteArray("[1,2]"), QByteArray("null"), QByteArray("{broken"), QByteArray("{\"a\":\"\xC3\x28\"}")}) {
        writeFile(content);
        start();
        state->identityController().setText(QStringLiteral("123-456-789"));
        runFlow(state->_toggleRememberIdentity());
        EXPECT_EQ(fileContent(), R"({"tesselvoice.saved_identity":"123-456-789"})") << content.toStdString();
        state->dispose();
        state.reset();
    }
}

TEST_F(SettingsFlow, OverlappingWritersEachKeepTheOthersChange)
{
    writeFile(R"({"other":1})");
    start();
    state->identityController().setText(QStringLiteral("123-456-789"));
    const auto binding = HotKeyBinding::onPhysicalKey(usage::kKeyH, QStringList{"control"});

    // A toggle, a hotkey save and two more toggles, all started before the first has written.
    std::vector<std::pair<std::string, Json>> seen; // what the file held as each finished
    int finished = 0;
    // Wraps one flow and records the file as that flow ends. The name and the flow are taken by
    // value so that they live in the coroutine's own frame; the captured locals are references, so
    // the test must wait for all four before it returns.
    auto track = [&](std::string name, QCoro::Task<> flow) -> QCoro::Task<> {
        try {
            co_await std::move(flow);
        } catch (const std::exception& e) {
            // An exception is reported here instead of leaving the coroutine, so the flow still
            // counts as finished and the wait below does not run into its timeout.
            ADD_FAILURE() << name << " failed: " << e.what();
        }
        const Json file = Json::parse(fileContent().toStdString());
        seen.emplace_back(name, file);
        // Each toggle ends with the flag it wrote: on, off, on. The flag says what the file holds
        // whenever no cycle is under way; while the next one runs, its write (on a worker thread)
        // may already be in the file before it flips the flag.
        if (name.rfind("toggle", 0) == 0) {
            EXPECT_EQ(state->rememberIdentity(), name != "toggle 2") << name;
        }
        if (!state->settingsLock().held()) {
            EXPECT_EQ(state->rememberIdentity(), file.contains("tesselvoice.saved_identity")) << name;
        }
        ++finished;
    };
    // A QCoro task runs from its call to its first suspension, so these four lines start all the
    // flows before the event loop turns once. From then on they compete for the settings lock.
    auto first = track("toggle 1", state->_toggleRememberIdentity());
    auto save = track("hotkey save", state->_saveHotKey(binding));
    auto second = track("toggle 2", state->_toggleRememberIdentity());
    auto third = track("toggle 3", state->_toggleRememberIdentity());
    ASSERT_TRUE(waitUntil([&] { return finished == 4; }));
    EXPECT_FALSE(state->settingsLock().held());

    ASSERT_EQ(seen.size(), 4u);
    // Only the first to finish is fixed by position. The others are judged by the final file,
    // where a writer working from a stale copy would have lost either the hotkey, the identity or
    // the key "other".
    EXPECT_EQ(seen[0].first, "toggle 1");
    EXPECT_TRUE(seen[0].second.contains("tesselvoice.saved_identity"));
    const Json last = Json::parse(fileContent().toStdString());
    EXPECT_EQ(last["other"], 1);
    // The binding is stored as a text that itself contains JSON, so it is compared with the dumped
    // string and not with an object.
    EXPECT_EQ(last["tesselvoice.desktop_hotkey"], binding.storedForm().dump());
    EXPECT_TRUE(last.contains("tesselvoice.saved_identity")) << "on, off, on";
    EXPECT_TRUE(state->rememberIdentity());
}

// ---- restoring it at start-up -----------------------------------------------------------------

struct RestoreCase {
    // One row of the restore table. A field of "typed" means the restore left alone what the
    // player had already entered.
    const char* name;
    const char* file;
    bool tokenStored;
    const char* field; // the field afterwards
    bool remembered;   // rememberIdentity afterwards
    bool verified;     // hasVerifiedDevice afterwards
};

class RestoreIdentity : public SettingsFlow, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoreIdentity, FillsTheFieldAsTypedAndLooksTheTokenUpByTheCanonicalId)
{
    const auto& row = GetParam();
    writeFile(row.file);
    if (row.tokenStored)
        runFlow(store->write(kTokenKey, QStringLiteral("dev-1")));
    // The state is created without initState, so the restore called below is the only one running
    // and its error can be caught here.
    state = VoiceHomePageState::create(services());
    state->identityController().setText(QStringLiteral("typed"));
    try {
        runFlow(state->_loadSavedIdentity());
    } catch (const Failure&) {
        // a remembered value that is not a text ends the restore with an error
    }
    EXPECT_EQ(state->identityController().text(), QString::fromUtf8(row.field));
    EXPECT_EQ(state->rememberIdentity(), row.remembered);
    EXPECT_EQ(state->hasVerifiedDevice(), row.verified);
}

// In the first row the field shows 123456789 as saved, while the lookup uses 123-456-789 and finds
// the stored token. In "NotAPlayerId" the text 12-3 still fills the field and sets the mark, but
// it has no dashed form to look up, so the device stays unverified although a token is stored.
INSTANTIATE_TEST_SUITE_P(
    Start, RestoreIdentity,
    ::testing::Values(
        RestoreCase{"NotCanonical", R"({"tesselvoice.saved_identity":"123456789"})", true, "123456789", true, true},
        RestoreCase{"NoTokenStored", R"({"tesselvoice.saved_identity":"123-456-789"})", false, "123-456-789", true,
                    false},
        RestoreCase{"NotAPlayerId", R"({"tesselvoice.saved_identity":"12-3"})", true, "12-3", true, false},
        RestoreCase{"EmptyText", R"({"tesselvoice.saved_identity":""})", true, "typed", false, false},
        RestoreCase{"NotAText", R"({"tesselvoice.saved_identity":123456789})", true, "typed", false, false},
        RestoreCase{"NoFile", "", true, "typed", false, false}),
    [](const auto& row) { return std::string(row.param.name); });

// Toggles pressed the moment the remembered ID shows in the field, while the restore still looks
// its token up: each goes the way the check mark showed, and the mark ends matching the file,
// also when the restore finishes before the toggles have read the file.
TEST_F(SettingsFlow, TogglesPressedWhileTheRestoreLooksTheTokenUpGoTheWayTheMarkShowed)
{
    for (const bool restoreFirst : {false, true}) {
        for (const int presses : {1, 2}) {
            SCOPED_TRACE(testing::Message() << presses << " presses, restore first " << restoreFirst);
            writeFile(R"({"tesselvoice.saved_identity":"123-456-789"})");
            runFlow(store->write(kTokenKey, QStringLiteral("dev-1")));
            state = VoiceHomePageState::create(services());
            bool restored = false;
            // Takes the settings file before the toggles can, and keeps it until the restore is done.
            const auto holdTheFile = [&]() -> QCoro::Task<> {
                // The guard lives in the coroutine's frame, so the lock is released only when the
                // loop has seen restored become true and the coroutine ends. Toggles queued behind
                // it therefore read the file after the restore is complete.
                auto guard = co_await state->settingsLock().acquire();
                while (!restored)
                    co_await QCoro::sleepFor(std::chrono::milliseconds(5));
            };
            std::vector<QCoro::Task<>> flows;
            // The signal comes from inside the restore, at the moment it fills the field, which is
            // the earliest a player could react to the ID. The check for started flows lets only
            // the first text change press the toggles.
            QObject::connect(&state->identityController(), &TextController::textChanged, [&] {
                if (!flows.empty())
                    return;
                EXPECT_FALSE(state->rememberIdentity()) << "the mark is still off";
                // The holder has to be started before the toggles: whoever asks for the lock first
                // gets it, and the toggles must wait for the restore in this variant.
                if (restoreFirst)
                    flows.push_back(holdTheFile());
                for (int i = 0; i < presses; ++i)
                    flows.push_back(state->_toggleRememberIdentity());
            });
            runFlow(state->_loadSavedIdentity());
            restored = true;
            ASSERT_EQ(flows.size(), static_cast<size_t>(presses + (restoreFirst ? 1 : 0)));
            for (auto& flow : flows)
                runFlow(std::move(flow));
            // The mark was off at the press, so one press means on and the ID stays in the file;
            // two presses mean on, then off, and the ID is gone. The device stays verified either
            // way, since forgetting the ID does not remove the token.
            const bool remembered = presses == 1; // on; then on and off again
            EXPECT_EQ(state->rememberIdentity(), remembered);
            EXPECT_EQ(Json::parse(fileContent().toStdString()).contains("tesselvoice.saved_identity"), remembered);
            EXPECT_TRUE(state->hasVerifiedDevice());
            state->dispose();
        }
    }
}

// ---- the hotkey at start-up --------------------------------------------------------------------

// The system-wide hotkey is held only while connected (see the connection tests): start-up reads
// the binding for the window and registers nothing.
TEST_F(SettingsFlow, WithoutAFileTheDefaultGIsCurrentAndNothingIsRegistered)
{
    start();
    EXPECT_EQ(state->hotKey()->key, usage::kKeyG);
    EXPECT_FALSE(state->hotKey()->modifiers.has_value());
    // That something does not happen can only be shown by waiting, so the test gives a late
    // registration time to arrive. The whole call list is checked, so an "unregister" would fail
    // it as well.
    drainEvents(1200ms);
    EXPECT_TRUE(host.calls.empty()) << "nothing is held system-wide before a connection";
}

TEST_F(SettingsFlow, AStoredBindingIsReadAndABadOneFallsBackToG)
{
    // The binding is JSON inside a JSON text, hence the escaped quotes. The second and third rows
    // are proper texts with unusable content, and these fall back to G; a value that is no text at
    // all is an error instead, as the next test shows.
    const std::vector<std::pair<QByteArray, QString>> cases = {
        {R"({"tesselvoice.desktop_hotkey":"{\"identifier\":\"i\",\"keyCode\":\"keyH\",\"modifiers\":[\"control\"],\"scope\":\"system\"}"})",
         "Ctrl + H"},
        {R"({"tesselvoice.desktop_hotkey":"{not json"})", "G"},
        {R"({"tesselvoice.desktop_hotkey":"{\"key\":{\"usageCode\":458763},\"modifiers\":[\"super\"]}"})", "G"},
    };
    for (const auto& [file, label] : cases) {
        host.calls.clear();
        writeFile(file);
        start();
        EXPECT_EQ(hotKeyLabel(*state->hotKey()), label);
        state->dispose();
        state.reset();
    }
}

TEST_F(SettingsFlow, AStoredValueThatIsNotATextLeavesNoHotkeyAndRegistersNothing)
{
    writeFile(R"({"tesselvoice.desktop_hotkey":{"keyCode":"keyH"}})");
    // The start helper would wait in vain here, because no hotkey ever becomes current.
    state = VoiceHomePageState::create(services());
    state->initState(); // the host channel, and the load this test repeats to see its error
    EXPECT_THROW(runFlow(state->_loadSavedHotKey()), Failure);
    EXPECT_FALSE(state->hotKey().has_value());
    drainEvents(1200ms);
    EXPECT_TRUE(host.registrations().empty());
}

// The choice between toggle and push-to-talk is stored beside the binding, under the same lock,
// and read back with it; a file from before the choice, or with anything else there, is toggle.
TEST_F(SettingsFlow, TheHotkeysModeIsSavedBesideTheBindingAndAnythingButPushToTalkReadsAsToggle)
{
    writeFile(R"({"other":[1],"tesselvoice.desktop_hotkey_mode":"toggle"})");
    start();
    EXPECT_EQ(state->hotKeyMode(), HotKeyMode::Toggle);
    const auto ctrlH = HotKeyBinding::onPhysicalKey(usage::kKeyH, QStringList{"control"});
    runFlow(state->_saveHotKey(ctrlH, HotKeyMode::PushToTalk));
    EXPECT_TRUE(state->pushToTalk());
    const Json saved = Json::parse(fileContent().toStdString());
    EXPECT_EQ(saved["tesselvoice.desktop_hotkey_mode"], "push_to_talk");
    EXPECT_EQ(saved["other"], Json::array({1})) << "the file's other keys stay";
    EXPECT_EQ(saved.begin().key(), "other") << "and in their place";
    // A save without a choice (as before the dialog had one) keeps the mode.
    runFlow(state->_saveHotKey(ctrlH));
    EXPECT_EQ(Json::parse(fileContent().toStdString())["tesselvoice.desktop_hotkey_mode"], "push_to_talk");
    state->dispose();
    state.reset();

    const QByteArray binding =
        R"("tesselvoice.desktop_hotkey":"{\"identifier\":\"i\",\"keyCode\":\"keyH\",\"modifiers\":[\"control\"],\"scope\":\"system\"}")";
    const std::vector<std::pair<QByteArray, HotKeyMode>> cases = {
        {R"(,"tesselvoice.desktop_hotkey_mode":"push_to_talk")", HotKeyMode::PushToTalk},
        {"", HotKeyMode::Toggle}, // a file from before the choice
        {R"(,"tesselvoice.desktop_hotkey_mode":"toggle")", HotKeyMode::Toggle},
        {R"(,"tesselvoice.desktop_hotkey_mode":"PUSH_TO_TALK")", HotKeyMode::Toggle},
        {R"(,"tesselvoice.desktop_hotkey_mode":true)", HotKeyMode::Toggle},
        {R"(,"tesselvoice.desktop_hotkey_mode":{"push_to_talk":1})", HotKeyMode::Toggle},
    };
    for (const auto& [mode, expected] : cases) {
        SCOPED_TRACE(mode.toStdString());
        // Each mode fragment brings its own leading comma, so the pieces join into one valid
        // object. The binding is the same in every round, which shows that an odd mode value does
        // not spoil it.
        writeFile("{" + binding + mode + "}");
        start();
        EXPECT_EQ(hotKeyLabel(*state->hotKey()), QStringLiteral("Ctrl + H")) << "the binding reads as before";
        EXPECT_EQ(state->hotKeyMode(), expected);
        state->dispose();
        state.reset();
    }
}

// Switched to push-to-talk while connected with the microphone on: the microphone goes off until
// the key is held; back to toggle, it stays as it is.
TEST_F(SettingsFlow, SwitchingToPushToTalkWhileConnectedTurnsTheMicrophoneOff)
{
    // This state is separate from the fixture's own, which stays null, but it uses the fixture's
    // folder and host, so the saves go to the temporary file.
    ConnectedState connected(services());
    ASSERT_TRUE(waitUntil([&] { return connected.state->hotKey().has_value(); }));
    runFlow(connected.state->_saveHotKey(*connected.state->hotKey(), HotKeyMode::PushToTalk));
    ASSERT_TRUE(waitUntil([&] { return !connected.state->microphoneEnabled() && !connected.state->microphoneBusy(); }));
    runFlow(connected.state->_saveHotKey(*connected.state->hotKey(), HotKeyMode::Toggle));
    drainEvents(20ms);
    EXPECT_FALSE(connected.state->microphoneEnabled());
    // Exactly one call is expected, the one that switched the microphone off. A second entry would
    // mean that going back to toggle had touched it again.
    EXPECT_EQ(connected.room->calls({MediaCall::Kind::SetMicrophoneEnabled}),
              (std::vector<MediaCall>{{MediaCall::Kind::SetMicrophoneEnabled, {}, 0}}));
}

// ---- the hotkey inside the window ---------------------------------------------------------------

TEST(LocalHotKey, TogglesOnlyWhenConnectedAndNotBusy)
{
    ConnectedState connected;
    auto& state = *connected.state;
    ASSERT_TRUE(waitUntil([&] { return state.hotKey().has_value(); }));
    const auto g = HotKeyEvent{HotKeyEvent::Kind::Down, usage::kKeyG, 'g', {}};
    const auto repeat = HotKeyEvent{HotKeyEvent::Kind::Repeat, usage::kKeyG, 'g', {}};
    const auto shiftG = HotKeyEvent{HotKeyEvent::Kind::Down, usage::kKeyG, 'g', {.shift = true}};

    // The default binding is G without modifiers, so a key repeat and Shift + G are both passed
    // on. The microphone check below confirms that neither started a toggle.
    EXPECT_FALSE(state._handleLocalHotKey(repeat));
    EXPECT_FALSE(state._handleLocalHotKey(shiftG));
    ASSERT_TRUE(state.microphoneEnabled());
    // Holding the room's answer keeps the toggle unfinished, so the busy state can be observed and
    // a second press tried during it. Holding is ended before the release so that the next toggle
    // can complete by itself.
    connected.room->holdCalls(MediaCall::Kind::SetMicrophoneEnabled);
    EXPECT_TRUE(state._handleLocalHotKey(g));
    EXPECT_TRUE(state.microphoneBusy());
    EXPECT_FALSE(state._handleLocalHotKey(g)) << "a press during a toggle is ignored";
    connected.room->stopHolding();
    connected.room->releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return !state.microphoneBusy(); }));
    EXPECT_FALSE(state.microphoneEnabled());
    EXPECT_TRUE(state._handleLocalHotKey(g));
    ASSERT_TRUE(waitUntil([&] { return !state.microphoneBusy(); }));
    EXPECT_TRUE(state.microphoneEnabled());

    // Not connected: ignored, so it reaches other handlers.
    auto alone = VoiceHomePageState::create({});
    // The binding is set directly because a state without initState loads none. That way the
    // refusal comes from the missing connection and not from a missing hotkey.
    StatePeer::setState(*alone, [](StatePeer::Fields& s) { s.hotKey = HotKeyBinding::defaultBinding(); });
    EXPECT_FALSE(alone->_handleLocalHotKey(g));
}

// ---- saving from the dialog -----------------------------------------------------------------------

TEST_F(SettingsFlow, SavingAsksTheHostStoresAndShowsTheNoticeAndNotConnectedLetsTheKeyGo)
{
    start();
    QSignalSpy notices(state.get(), &VoiceHomePageState::noticeShown);
    const auto ctrlH = HotKeyBinding::onPhysicalKey(usage::kKeyH, QStringList{"control"});
    runFlow(state->_saveHotKey(ctrlH));
    EXPECT_EQ(state->hotKey(), ctrlH);
    // Parsed twice: first the file, then the text stored under the key. The file holds the key as
    // a usage code, while the host is given the name "keyH".
    const Json stored =
        Json::parse(Json::parse(fileContent().toStdString())["tesselvoice.desktop_hotkey"].get<std::string>());
    EXPECT_EQ(stored["modifiers"], Json::array({"control"}));
    EXPECT_EQ(stored["key"]["usageCode"], usage::kKeyH);
    ASSERT_EQ(host.registrations().size(), 1u);
    EXPECT_EQ(host.registrations().back()[QStringLiteral("keyCode")], EncodableValue("keyH"));
    // The save may return before the host has received the "unregister", so the test waits for the
    // second call instead of checking at once.
    ASSERT_TRUE(waitUntil([&] { return host.calls.size() == 2; }));
    EXPECT_EQ(host.calls.back().method, QStringLiteral("unregister")) << "held only while connected";
    ASSERT_EQ(notices.count(), 1);
    EXPECT_EQ(notices.front().front().toString(), QStringLiteral("Đã lưu phím tắt Ctrl + H"));
}

// A desktop that bound another trigger than the one asked for (through the portal) says which in
// the success value; the notice tells the player. Other success values leave the notice as it is.
TEST_F(SettingsFlow, TheNoticeNamesATriggerTheSystemGaveInstead)
{
    start();
    const auto ctrlH = HotKeyBinding::onPhysicalKey(usage::kKeyH, QStringList{"control"});
    const QString plain = QStringLiteral("Đã lưu phím tắt Ctrl + H");
    const QString key = QStringLiteral("systemTrigger");
    // Only a map with a non-blank text under "systemTrigger" changes the notice. A number, blanks,
    // another key or a bare text are all ignored, and none of them makes the save fail.
    const std::vector<std::pair<EncodableValue, QString>> cases{
        {EncodableMap{{key, QStringLiteral("Ctrl+Shift+H")}}, plain + QStringLiteral(" (hệ thống dùng Ctrl+Shift+H)")},
        {EncodableValue(), plain},
        {EncodableMap{{key, 7}}, plain},
        {EncodableMap{{key, QStringLiteral("  ")}}, plain},
        {EncodableMap{{QStringLiteral("other"), QStringLiteral("Ctrl+J")}}, plain},
        {EncodableValue(QStringLiteral("Ctrl+J")), plain},
    };
    for (const auto& [value, notice] : cases) {
        host.registerAnswer = MethodResult::success(value);
        QSignalSpy notices(state.get(), &VoiceHomePageState::noticeShown);
        runFlow(state->_saveHotKey(ctrlH));
        ASSERT_EQ(notices.count(), 1) << notice.toStdString();
        EXPECT_EQ(notices.front().front().toString(), notice);
    }
}

TEST_F(SettingsFlow, AKeyTheHostRefusesLeavesTheFileAndTheBindingAsTheyWereAndSaysWhy)
{
    const QByteArray file =
        R"({"other":1,"tesselvoice.desktop_hotkey":"{\"identifier\":\"i\",\"keyCode\":\"keyH\",\"modifiers\":[\"control\"],\"scope\":\"system\"}"})";
    writeFile(file);
    start();
    const auto before = *state->hotKey();
    host.registerAnswer = MethodResult::error("unsupported_key", "This key is not supported on Windows yet");
    QSignalSpy notices(state.get(), &VoiceHomePageState::noticeShown);
    const auto arrow = HotKeyBinding::onPhysicalKey(usage::kArrowUp, std::nullopt);
    // Written as try and catch because the message matters: it joins the program's own words with
    // the host's message and leaves out the error code. The host is asked before anything is
    // written, so the file can be compared byte for byte.
    try {
        runFlow(state->_saveHotKey(arrow));
        ADD_FAILURE() << "a refused key ends the save with the host's answer";
    } catch (const Failure& e) {
        EXPECT_EQ(e.text(), QStringLiteral("Không đăng ký được phím tắt: This key is not supported on Windows yet"));
    }
    EXPECT_EQ(fileContent(), file);
    EXPECT_EQ(state->hotKey(), before);
    EXPECT_EQ(notices.count(), 0);
}

TEST_F(SettingsFlow, AFailedWriteStoresNothingAndLetsTheKeyGo)
{
    start();
    // The settings folder cannot be made: a file stands where it would go.
    const QString blocked = appData.path() + QStringLiteral("/blocked");
    // The temporary QFile creates the file and closes it at the end of the statement. The settings
    // folder would have to be made beneath it, which the file system refuses.
    QFile(blocked).open(QIODevice::WriteOnly);
    auto services = this->services();
    services.settingsLocation.appData = blocked;
    auto blockedState = VoiceHomePageState::create(std::move(services));
    blockedState->initState();
    ASSERT_TRUE(waitUntil([&] { return blockedState->hotKey().has_value(); }));
    QSignalSpy notices(blockedState.get(), &VoiceHomePageState::noticeShown);
    const auto ctrlH = HotKeyBinding::onPhysicalKey(usage::kKeyH, QStringList{"control"});
    EXPECT_THROW(runFlow(blockedState->_saveHotKey(ctrlH)), Failure);
    // The host accepted the key before the write failed, so the new binding stays current although
    // it is not stored. The "unregister" that follows is due to the missing connection, as after a
    // successful save.
    EXPECT_EQ(blockedState->hotKey(), ctrlH) << "current for this run";
    ASSERT_TRUE(waitUntil([&] { return host.calls.size() == 2; }));
    EXPECT_EQ(host.registrations().back()[QStringLiteral("keyCode")], EncodableValue("keyH")) << "asked first";
    EXPECT_EQ(host.calls.back().method, QStringLiteral("unregister"));
    EXPECT_EQ(notices.count(), 0);
    blockedState->dispose();
}

TEST_F(SettingsFlow, TheDialogSavesItsCaptureClosesOnSuccessAndStaysOpenOnARefusal)
{
    start();
    QSignalSpy opened(state.get(), &VoiceHomePageState::hotKeyDialogOpened);
    bool closed = false;
    auto showing = [&]() -> QCoro::Task<> {
        co_await state->_showHotKeySettings();
        closed = true;
    }();
    // Checked without waiting: the dialog is announced before the flow first suspends.
    ASSERT_EQ(opened.count(), 1);
    auto* dialog = qobject_cast<HotKeyDialog*>(opened.front().front().value<QObject*>());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->label(), QStringLiteral("G"));

    // Escape during a capture keeps the pending binding; any other key replaces it.
    dialog->startCapture();
    EXPECT_TRUE(dialog->captureKey(Qt::Key_Escape, 1 + 8, Qt::NoModifier, false));
    EXPECT_EQ(dialog->label(), QStringLiteral("G"));
    EXPECT_FALSE(dialog->captureKey(Qt::Key_H, 35 + 8, Qt::ControlModifier, false)) << "not capturing";
    dialog->startCapture();
    // The ignored repeat does not end the capture, which is why the Up key on the next line is
    // still accepted. Up has no letter to show, so the label falls back to a general text after
    // the modifier.
    EXPECT_FALSE(dialog->captureKey(Qt::Key_H, 35 + 8, Qt::ControlModifier, true)) << "a repeat is no key-down";
    EXPECT_TRUE(dialog->captureKey(Qt::Key_Up, 103 + 8, Qt::ShiftModifier, false));
    EXPECT_EQ(dialog->label(), QStringLiteral("Shift + Phím đã chọn"));

    host.registerAnswer = MethodResult::error("unsupported_key", "This key is not supported on Windows yet");
    // The refusal does not come out of this flow as an exception, unlike a direct save on the
    // state. The dialog deals with it and stays open, so the same dialog can capture another key
    // and save again.
    runFlow(dialog->saveAndClose());
    EXPECT_FALSE(dialog->isClosed()) << "a refused save leaves the dialog open";

    host.registerAnswer = MethodResult::success();
    dialog->startCapture();
    EXPECT_TRUE(dialog->captureKey(Qt::Key_H, 35 + 8, Qt::ControlModifier, false));
    EXPECT_FALSE(dialog->pushToTalk()) << "the dialog starts from the current mode";
    dialog->setPushToTalk(true);
    runFlow(dialog->saveAndClose());
    EXPECT_TRUE(dialog->isClosed());
    EXPECT_TRUE(waitUntil([&] { return closed; }));
    EXPECT_EQ(hotKeyLabel(*state->hotKey()), QStringLiteral("Ctrl + H"));
    EXPECT_TRUE(state->pushToTalk()) << "the mode is saved with the key";
}

TEST_F(SettingsFlow, CancellingTheDialogChangesNothing)
{
    start();
    const auto before = *state->hotKey();
    // The count is taken before the dialog opens, so the final comparison covers only what
    // opening, capturing and closing did. The absent file shows that a captured key stays in the
    // dialog until it is saved.
    const auto registrations = host.registrations().size();
    QSignalSpy opened(state.get(), &VoiceHomePageState::hotKeyDialogOpened);
    auto showing = state->_showHotKeySettings();
    auto* dialog = qobject_cast<HotKeyDialog*>(opened.front().front().value<QObject*>());
    dialog->startCapture();
    EXPECT_TRUE(dialog->captureKey(Qt::Key_H, 35 + 8, Qt::ControlModifier, false));
    dialog->close();
    drainEvents(20ms);
    EXPECT_EQ(state->hotKey(), before);
    EXPECT_FALSE(QFile::exists(filePath()));
    EXPECT_EQ(host.registrations().size(), registrations);
}

} // namespace
} // namespace tesselvoice::test
