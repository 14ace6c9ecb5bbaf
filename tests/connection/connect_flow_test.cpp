// The connect, leave and device-choice flows of the home page state over real parts: the token
// service and the positions feed at one local TLS address, device tokens in a real Secret Service
// (tests/support/with_keyring.sh), and the fake room for the media (its contract suite keeps it
// honest against the real client).

#include "app/connection/voice_home_page_state.h"
#include "app/hotkeys/key_table.h"
#include "app/platform/failure.h"
#include "app/platform/secure_store.h"
#include "app/proximity/positions_feed.h"
#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "plugins/secure_storage/keychain_secure_store.h"
#include "tests/support/fake_room.h"
#include "tests/support/flow.h"
#include "tests/support/keyring_prompter.h"
#include "tests/support/qt_printers.h"
#include "tests/support/service_world.h"
#include "tests/support/teardown.h"

#include <QCoroTimer>
#include <QNetworkAccessManager>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>

namespace tesselvoice::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = MediaCall::Kind;
using Answer = ScriptedAnswer;

// The dashed form that the requests send and the keyring key ends with. The positions feed writes
// the same player as 123456789, so pushed messages in the cases below use the undashed digits for
// the same ID.
const QString kId = QStringLiteral("123-456-789");
// The keyring entry name is a fixed prefix followed by the dashed ID, so a token belongs to one
// identity. It must stay in step with kId: the cases write and read this entry directly to plant a
// token or to check what the sign-in stored.
const QString kKey = QStringLiteral("tesselvoice.device_token.123-456-789");
// An answer with a deviceToken makes the flow store it under kKey. The variant below leaves that
// field out, for cases that plant their own token or have no interest in a new one.
const QByteArray kGrant = R"({"serverUrl":"wss://media.test","token":"access-1","deviceToken":"dev-1"})";
const QByteArray kGrantWithoutDevice = R"({"serverUrl":"wss://media.test","token":"access-1"})";
// These two texts report trouble with the positions feed, not with the room. When the feed cannot
// be opened the error text comes first and the lost text follows it, so a case that samples the
// status in between has to accept either.
const QString kFeedLost = QStringLiteral("Mất kết nối tọa độ");
const QString kFeedError = QStringLiteral("Lỗi WebSocket tọa độ");
const QString kConnected = QStringLiteral("Đã kết nối phòng voice");

/// The real store, able to hold back the answer of one read until the test lets it go: which of
/// two waiting flows resumes first is otherwise the keyring's to choose.
class GatedStore final : public SecureStore {
public:
    /// The read after the next `skip` reads waits, once it has its answer, for release().
    void holdRead(int skip = 0) { m_readsBeforeHold = skip; }
    // The release is permanent, since nothing sets the flag back to false. One store can therefore
    // hold back one read: a second holdRead() after a release would find the gate already open.
    void release() { m_released = true; }
    [[nodiscard]] bool holding() const { return m_holding; }

    // The key is taken by value because this is a coroutine: it is still used after a suspension,
    // when a reference to a caller's temporary could be dangling.
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        // Counts reads down and picks the one that reaches zero. After holdRead(1) the first read
        // compares 1 and passes, the second compares 0 and is held, and the counter ends at -1,
        // where it started, so later reads pass. The choice is made before the first suspension,
        // so it follows the order of the calls and not the order in which the keyring answers.
        const bool held = m_readsBeforeHold-- == 0;
        std::optional<QString> value = co_await m_store.read(key);
        if (held) {
            // Raised once the real answer is in hand, so a test that sees holding() knows the
            // keyring has done its part and that only release() stands between this flow and its
            // next step.
            m_holding = true;
            // Polls with a sleep that suspends the coroutine instead of blocking, because the
            // test, the other flow and this one share one event loop.
            while (!m_released)
                co_await QCoro::sleepFor(std::chrono::milliseconds(2));
            m_holding = false;
        }
        co_return value;
    }
    // Writes and removals go straight to the real store; only reads can be held back.
    QCoro::Task<> write(QString key, QString value) override { return m_store.write(std::move(key), std::move(value)); }
    QCoro::Task<> remove(QString key) override { return m_store.remove(std::move(key)); }

private:
    KeychainSecureStore m_store;
    bool m_released = false;
    // At -1 no read is held: the comparison with zero in read() fails until holdRead() sets a
    // count.
    int m_readsBeforeHold = -1;
    bool m_holding = false;
};

/// The host's end of the hotkey channel: records each method called, answers "register" as told.
struct HotkeyHost {
    // The handler captures this, so the object must stay where it was built. The fixture
    // constructs it in place as a member for that reason.
    explicit HotkeyHost(engine::BinaryMessenger& side) : channel(side, QStringLiteral("tesselvoice/windows_hotkey"))
    {
        channel.setMethodCallHandler([this](const engine::MethodCall& call, engine::MethodChannel::Reply reply) {
            methods.push_back(call.method);
            // The key is recorded for "register" alone, so keys can be shorter than methods: after
            // register, unregister, register there are three methods and two keys.
            if (call.method == QLatin1String("register"))
                keys.push_back(call.arguments[QStringLiteral("keyCode")].as<QString>());
            // registerAnswer is read when the call arrives, so a test can change it between two
            // registrations and have the first accepted and the second refused. Other methods
            // succeed whatever it holds.
            reply(call.method == QLatin1String("register") ? registerAnswer : engine::MethodResult::success());
        });
    }
    engine::MethodChannel channel;
    engine::MethodResult registerAnswer = engine::MethodResult::success();
    std::vector<QString> methods;
    std::vector<QString> keys; ///< the key of each "register"
};

// Turns the name field of a table row into the suffix of the generated test name. GoogleTest
// accepts letters, digits and underscores there and needs the names within one suite to differ, so
// new rows must keep to that.
template <class Row>
std::string caseName(const ::testing::TestParamInfo<Row>& row)
{
    return row.param.name;
}

// The fixture for every case here. GoogleTest builds a new one per test, so the room, the service
// and the recorded statuses start fresh, while the keyring lives outside the process and has to be
// cleaned by SetUp. The members are public because the rows of the failure table arrange them from
// plain lambdas.
class ConnectFlow : public ::testing::Test {
public:
    void SetUp() override
    {
        // A fatal failure here skips the test body, but TearDown still runs, which is why TearDown
        // checks state before using it.
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("TV_KEYRING_SCRIPT"))
            << "run this program through tests/support/with_keyring.sh";
        runFlow(store->remove(kKey)); // each case starts with no device token stored
        // The second microphone has an empty label on purpose, so the lists are also exercised
        // with a device that has only an ID. The first entry of each list is the one a fresh
        // connection shows as selected.
        room->setAudioDevices({{QStringLiteral("mic-1"), QStringLiteral("Headset")}, {QStringLiteral("mic-2"), {}}},
                              {{QStringLiteral("out-1"), QStringLiteral("Speakers")}});
        state = makeState();
    }

    // Lets go of whatever a test left suspended, also when an assertion ended it early. Disposing
    // the state and draining events happen here, while the fixture's members still exist, so that
    // late work does not run after they are destroyed.
    void TearDown() override
    {
        // Holding is switched off before the held calls are released; otherwise a resumed flow
        // could be caught again at its next call to the room.
        room->stopHolding();
        room->releaseHeld();
        if (state) {
            state->dispose();
            state.reset();
        }
        drainEvents(20ms);
    }

    // Builds a state wired to the fixture's real store, local service and fake room, and records
    // what it shows. Cases that need other services create the state themselves and so get no
    // recorder unless they connect one.
    std::shared_ptr<VoiceHomePageState> makeState(TokenServiceSettings settings = {})
    {
        VoiceHomePageServices services;
        services.messenger = &messenger.moduleSide();
        services.settingsLocation.appData = appData.path();
        services.roomFactory = factory;
        services.secureStore = store;
        services.network = network;
        services.service = world.endpoint();
        services.tokenService = settings;
        auto made = VoiceHomePageState::create(std::move(services));
        // Runs before the recorder is connected, so a change signalled synchronously during
        // initialization is not part of statuses.
        made->initState();
        // The lambda holds a raw pointer: a shared_ptr kept inside the object's own connection
        // would keep that object alive for good. With the state as context object, the connection
        // ends when the state does.
        QObject::connect(made.get(), &VoiceHomePageState::changed, made.get(), [this, raw = made.get()] {
            // Keeps one entry per change of text, since changed is also emitted for other reasons.
            // With nothing recorded yet the text is compared with the initial "Chưa kết nối", so
            // the starting status is left out and the first entry is the first thing the flow
            // said.
            if (raw->statusText() != (statuses.empty() ? QStringLiteral("Chưa kết nối") : statuses.back()))
                statuses.push_back(raw->statusText());
            // Sticks once set, so a test can tell that the flow passed through connecting even
            // though the flag is down again at the end.
            sawConnecting = sawConnecting || raw->connecting();
        });
        return made;
    }

    void type(const QString& id, const QString& code)
    {
        state->identityController().setText(id);
        state->codeController().setText(code);
    }

    /// Signs in with a typed code and waits for the flow; true when it ended connected.
    bool signIn(const QByteArray& grant = kGrant)
    {
        // The spaces around the code are deliberate: the request body is expected to carry
        // "abc123", while the form keeps the text exactly as typed.
        type(kId, QStringLiteral(" abc123 "));
        // The answer is scripted before the connect starts, so it is ready when the request
        // reaches the service.
        world.service.script(Answer::respond(200, grant));
        runFlow(state->_connect());
        return state->connected();
    }

    // A temporary directory stands in for the settings location, so a saved hotkey touches neither
    // the user's settings nor another case's.
    QTemporaryDir appData;
    // Must be declared before host, whose initializer takes the messenger's host side; members are
    // built in declaration order. The state gets the module side in makeState(), so the two talk
    // as they would across the real channel.
    engine::Messenger messenger;
    HotkeyHost host{messenger.hostSide()};
    ServiceWorld world;
    std::shared_ptr<GatedStore> store = std::make_shared<GatedStore>();
    std::shared_ptr<QNetworkAccessManager> network = std::make_shared<QNetworkAccessManager>();
    // The factory is built around this room, which lets a test add participants, failures or holds
    // before the connect asks for a room. A case that needs a particular room for a later connect
    // hands it over with setNext().
    std::shared_ptr<FakeRoom> room = FakeRoom::create();
    std::shared_ptr<FakeRoomFactory> factory = std::make_shared<FakeRoomFactory>(room);
    std::shared_ptr<VoiceHomePageState> state;
    std::vector<QString> statuses;
    bool sawConnecting = false;
};

// ---- the checks before anything is sent ---------------------------------------------------

struct Refusal {
    // One row of input that the flow turns down by itself. The strings are UTF-8 and go through
    // QString::fromUtf8, as the expected texts are Vietnamese.
    const char* name;
    const char* id;
    const char* code;
    bool rememberedOnly;
    const char* status;
};
// GoogleTest finds this overload through argument-dependent lookup and prints the row by its name
// in failure messages instead of dumping its bytes.
void PrintTo(const Refusal& row, std::ostream* out)
{
    *out << row.name;
}

class ConnectRefusal : public ConnectFlow, public ::testing::WithParamInterface<Refusal> {};

// Checks the refusal from three sides: the reason is shown, no request reached the service and no
// room was created. sawConnecting covers the whole run, so a flag that went up and came down again
// would be caught too.
TEST_P(ConnectRefusal, ShowsWhyAndSendsNothing)
{
    const Refusal& c = GetParam();
    type(QString::fromUtf8(c.id), QString::fromUtf8(c.code));
    runFlow(state->_connect(c.rememberedOnly));
    EXPECT_EQ(state->statusText(), QString::fromUtf8(c.status));
    EXPECT_FALSE(sawConnecting) << "connecting is never set";
    EXPECT_TRUE(world.service.requests().empty());
    EXPECT_TRUE(factory->created().empty());
}

// The first ID has eight digits, one short of nine. The second has nine without dashes and gets
// past the ID check, so the blank code is what stops it. The third types a code that does not
// help, because a reconnect accepts a stored token alone.
INSTANTIATE_TEST_SUITE_P(
    Connect, ConnectRefusal,
    ::testing::Values(Refusal{"InvalidId", "12345678", "ABC", false, "Orvane ID phải có dạng 123-456-789"},
                      Refusal{"NoCodeNoToken", "123456789", "   ", false, "Vui lòng nhập mã xác minh trong game"},
                      Refusal{"ReconnectWithoutToken", "123-456-789", "ABC", true,
                              "Thiết bị này chưa được xác minh trước đó"}),
    caseName<Refusal>);

TEST_F(ConnectFlow, AStoreThatCannotBeReadIsShownAndNothingIsSent)
{
    // Built by hand because makeState() always supplies a store. A valid ID and a code are typed,
    // so the missing store is the one thing left that can stop the connect.
    VoiceHomePageServices services;
    services.roomFactory = factory;
    services.network = network;
    services.service = world.endpoint(); // and no secure store at all
    state->dispose();
    state = VoiceHomePageState::create(std::move(services));
    type(kId, QStringLiteral("ABC"));
    runFlow(state->_connect());
    EXPECT_EQ(state->statusText(), QStringLiteral("Lỗi kết nối: Exception: Kho bảo mật không khả dụng"));
    EXPECT_FALSE(state->connecting());
    EXPECT_TRUE(world.service.requests().empty());
}

// Freezes the real keyring daemon, so that a read neither answers nor fails, and presses connect
// twice meanwhile. The code field is empty and the answer brings no new token, so the token
// planted here is what the request must carry.
TEST_F(ConnectFlow, WhileTheKeyringDoesNotAnswerTheStatusSaysItIsBeingOpenedAndTheConnectGoesOnAfter)
{
    runFlow(store->write(kKey, QStringLiteral("dev-1")));
    const qint64 daemon = keyring::daemonPid().value_or(0);
    // Guards the signals below as well as the test's premise: kill() with process ID 0 would stop
    // the whole process group, the test included.
    ASSERT_GT(daemon, 0);
    type(kId, {});
    world.service.script(Answer::respond(200, kGrantWithoutDevice));
    ASSERT_EQ(::kill(static_cast<pid_t>(daemon), SIGSTOP), 0);
    // Wakes the daemon even when an assertion leaves the test early; a daemon left stopped would
    // hang every later case that uses the keyring.
    auto resume = qScopeGuard([daemon] { ::kill(static_cast<pid_t>(daemon), SIGCONT); });
    auto connect = state->_connect();
    ASSERT_TRUE(waitUntil([&] { return state->statusText() == QStringLiteral("Đang mở kho bảo mật..."); }));
    // Waiting for the store comes before connecting is set, so the second press below passes the
    // first check and goes on to its own read.
    EXPECT_FALSE(state->connecting());
    auto again = state->_connect(); // a press while the store hangs is not swallowed by the first
    drainEvents(100ms);
    // The guard is disarmed because the daemon has to be woken right here: both flows wait for its
    // answer, and the guard would act only after they were supposed to finish.
    resume.dismiss();
    ::kill(static_cast<pid_t>(daemon), SIGCONT);
    runFlow(std::move(connect), 30s);
    runFlow(std::move(again), 30s);
    EXPECT_TRUE(state->connected());
    EXPECT_EQ(room->calls({Kind::Connect}).size(), 1u) << "of the two presses, one connects";
    EXPECT_EQ(statuses,
              (std::vector<QString>{QStringLiteral("Đang mở kho bảo mật..."), QStringLiteral("Đang lấy token..."),
                                    QStringLiteral("Đang kết nối voice..."), kConnected}));
    EXPECT_THAT(world.service.requests().at(0).body.toStdString(), ::testing::HasSubstr(R"("deviceToken":"dev-1")"));
}

// Covers a keyring that answers but stays locked because the prompt was closed. The token is
// written before the lock, and the code is left empty, so the stored token is the one way in and
// the refusal must neither lose it nor be taken for a missing one.
TEST_F(ConnectFlow, AKeyringLeftLockedIsSaidSoAndItsTokenIsKeptForTheNextPress)
{
    runFlow(store->write(kKey, QStringLiteral("dev-1")));
    // The daemon's unlock prompt comes to the test, which closes it as a player would.
    KeyringPrompter prompter(KeyringPrompter::Answer::Dismiss);
    ASSERT_TRUE(prompter.registered());
    ASSERT_TRUE(keyring::lock());
    auto reopen = qScopeGuard([] { keyring::unlock(); }); // the next case finds the keyring open
    type(kId, {});
    runFlow(state->_connect(), 30s);
    EXPECT_GE(prompter.prompts(), 1) << "the read asked the player to unlock";
    EXPECT_EQ(state->statusText(), QStringLiteral("Kho bảo mật chưa được mở khóa; hãy mở khóa rồi kết nối lại"));
    EXPECT_FALSE(sawConnecting);
    EXPECT_TRUE(world.service.requests().empty());
    EXPECT_EQ(keyring::locked(), true);

    // The guard gives way to an unlock whose result is checked, because the second half depends on
    // it. If that fails, the test ends with a clear cause instead of a confusing connect failure.
    reopen.dismiss();
    ASSERT_TRUE(keyring::unlock());
    world.service.script(Answer::respond(200, kGrantWithoutDevice));
    runFlow(state->_connect(), 30s);
    EXPECT_TRUE(state->connected()) << "the next press, with the keyring unlocked, connects";
    ASSERT_EQ(world.service.requests().size(), 1u);
    EXPECT_THAT(world.service.requests().at(0).body.toStdString(), ::testing::HasSubstr(R"("deviceToken":"dev-1")"))
        << "with the token kept through the refused read";
}

// ---- a whole connection -------------------------------------------------------------------

TEST_F(ConnectFlow, SignsInJoinsWithTheMicrophoneOnAndHearsThePlayersNearby)
{
    // Both players are in the room before the join, each with a published track. Which of them is
    // subscribed to is decided later by the positions, so the two names say how far away the feed
    // will put them.
    room->addParticipant(QStringLiteral("987-654-321"))->addAudioPublication(QStringLiteral("TR_near"));
    room->addParticipant(QStringLiteral("555-555-555"))->addAudioPublication(QStringLiteral("TR_far"));

    ASSERT_TRUE(signIn());

    EXPECT_EQ(statuses,
              (std::vector<QString>{QStringLiteral("Đang lấy token..."), QStringLiteral("Đang kết nối voice..."),
                                    QStringLiteral("Đã kết nối phòng voice")}));
    EXPECT_FALSE(state->connecting());
    // The trimmed code went out; the device token that came back is kept.
    ASSERT_EQ(world.service.requests().size(), 1u);
    // The whole body is compared, which also shows that no deviceToken is sent when a code is used
    // on a device with nothing stored.
    EXPECT_EQ(world.service.requests()[0].body,
              R"({"room":"gwd-production-main","identity":"123-456-789","verificationCode":"abc123"})");
    EXPECT_EQ(runFlow(store->read(kKey)), QStringLiteral("dev-1"));
    EXPECT_TRUE(state->hasVerifiedDevice());

    EXPECT_TRUE(room->joined());
    EXPECT_EQ(room->joinedToken(), QStringLiteral("access-1"));
    ASSERT_TRUE(room->joinedWith());
    // The client must not subscribe by itself: the subscriptions follow from the positions, as the
    // last check of this case shows.
    EXPECT_FALSE(room->joinedWith()->autoSubscribe);
    // The order matters as much as the calls: join, microphone, then the two device lists. The 1
    // in the microphone call stands for switching it on.
    EXPECT_EQ(room->calls({Kind::Connect, Kind::SetMicrophoneEnabled, Kind::ListAudioInputs, Kind::ListAudioOutputs}),
              (std::vector<MediaCall>{{Kind::Connect, QStringLiteral("wss://media.test"), 0},
                                      {Kind::SetMicrophoneEnabled, {}, 1},
                                      {Kind::ListAudioInputs, {}, 0},
                                      {Kind::ListAudioOutputs, {}, 0}}));
    EXPECT_TRUE(state->microphoneEnabled());
    EXPECT_EQ(state->audioInputs().size(), 2u);
    EXPECT_EQ(state->selectedInputId(), QStringLiteral("mic-1"));
    EXPECT_EQ(state->selectedOutputId(), QStringLiteral("out-1"));
    EXPECT_EQ(room->listenerCount(), 1);
    // Asserted as non-null first, because the next two lines dereference it.
    ASSERT_NE(state->reconcileTimer(), nullptr);
    EXPECT_TRUE(state->reconcileTimer()->isActive());
    EXPECT_EQ(state->reconcileTimer()->interval(), 1000);

    // The feed opened at the service's address; its positions reach the mixer.
    ASSERT_TRUE(waitUntil([&] { return !world.feedClients.empty(); }));
    // Puts the player at the origin, one player 300 units away and one 20000 units away. The IDs
    // come without dashes and have to be matched to the room's dashed identities. The far player
    // gets no volume and no subscription, yet counts in playerCount(), as does the player himself:
    // three in all.
    world.push(QStringLiteral(R"({"type":"player_positions","players":[)"
                              R"({"id":"123456789","location":{"x":0,"y":0,"z":0}},)"
                              R"({"id":"987654321","location":{"x":300,"y":0,"z":0}},)"
                              R"({"id":"555555555","location":{"x":20000,"y":0,"z":0}}]})"));
    ASSERT_TRUE(waitUntil([&] { return state->appliedVolumes().size() == 1; }));
    EXPECT_EQ(state->playerCount(), 3);
    EXPECT_THAT(room->calls({Kind::Subscribe}), ElementsAre(subscribeCall(QStringLiteral("TR_near"))));
}

TEST_F(ConnectFlow, LeavingTakesEverythingDownAndKeepsWhatTheSignInFormShows)
{
    ASSERT_TRUE(signIn());
    ASSERT_TRUE(waitUntil([&] { return !world.feedClients.empty(); }));
    // Asserted here so that the null found after leaving proves that the feed was taken down, and
    // not that there was none.
    const PositionsFeed* feed = state->positionsChannel().get();
    ASSERT_NE(feed, nullptr);

    runFlow(state->_disconnect());

    EXPECT_EQ(state->statusText(), QStringLiteral("Đã ngắt kết nối"));
    EXPECT_FALSE(state->connected());
    EXPECT_EQ(state->positionsChannel(), nullptr);
    EXPECT_TRUE(state->audioInputs().empty());
    EXPECT_TRUE(state->audioOutputs().empty());
    EXPECT_FALSE(state->selectedInputId());
    EXPECT_FALSE(state->microphoneEnabled());
    EXPECT_EQ(state->playerCount(), 0);
    EXPECT_TRUE(state->playerPositions().isEmpty());
    EXPECT_FALSE(state->positionsUpdatedAt());
    EXPECT_FALSE(state->reconcileTimer()->isActive());
    EXPECT_EQ(room->listenerCount(), 0) << "the room's event subscription ended";
    EXPECT_EQ(room->calls({Kind::Disconnect}).size(), 1u);
    // Waited for rather than read at once: this is the server's end of the socket, and it learns
    // of the close through the event loop.
    EXPECT_TRUE(waitUntil([&] { return world.feedClients.front()->state() == QAbstractSocket::UnconnectedState; }));
    // What the sign-in form shows stays.
    EXPECT_EQ(state->identityController().text(), kId);
    EXPECT_EQ(state->codeController().text(), QStringLiteral(" abc123 "));
    EXPECT_TRUE(state->hasVerifiedDevice());
}

// The room's refusal travels out of _disconnect() as an exception, and the state stays as it was
// before the attempt. The last argument of failCalls limits the failure to one call, so the second
// attempt goes through with nothing cleared in between.
TEST_F(ConnectFlow, ALeaveTheRoomRefusesLeavesThePlayerConnectedAndMayBeTriedAgain)
{
    ASSERT_TRUE(signIn());
    const QString before = state->statusText();
    room->failCalls(Kind::Disconnect, QStringLiteral("network gone"), {}, 1);
    EXPECT_THROW(runFlow(state->_disconnect()), std::exception);
    EXPECT_TRUE(state->connected()) << "the final update did not happen";
    EXPECT_EQ(state->statusText(), before);

    runFlow(state->_disconnect()); // the network is back
    EXPECT_EQ(room->calls({Kind::Disconnect}).size(), 2u);
    EXPECT_FALSE(state->connected());
    EXPECT_EQ(state->statusText(), QStringLiteral("Đã ngắt kết nối"));
}

// Two presses that both pass the first check: of the two reads of the stored token, the one that
// resumes second finds the other flow still connecting, or already connected. Either way it stops
// without a word, and one connection is made.
class TwoQuickPresses : public ConnectFlow, public ::testing::WithParamInterface<bool> {};

// The parameter picks which obstacle the second press meets when its read returns: a finished
// connection or one still under way. Both variants must end in one request, one room and one join.
TEST_P(TwoQuickPresses, MakeOneConnectionWithTheStoredToken)
{
    const bool secondResumesAfterTheFirstIsIn = GetParam();
    runFlow(store->write(kKey, QStringLiteral("dev-7")));
    type(kId, QStringLiteral("IGNORED"));
    world.service.script(Answer::respond(200, kGrantWithoutDevice));

    // Lets the first press's read through and holds the second's. Both presses have then passed
    // the first check, which is the overlap this case needs.
    store->holdRead(1);
    if (!secondResumesAfterTheFirstIsIn)
        room->holdCalls(Kind::Connect); // the first waits at its join
    // The argument asks for a connect with the remembered token alone, so the typed "IGNORED" must
    // not appear in the request body checked at the end.
    auto first = state->_connect(true);
    auto second = state->_connect(true);
    if (secondResumesAfterTheFirstIsIn) {
        // The first flow runs to its end while the second still sits at its read, so the second
        // wakes up to an established connection.
        runFlow(std::move(first));
        ASSERT_TRUE(state->connected());
        ASSERT_TRUE(waitUntil([&] { return store->holding(); }));
        store->release();
        runFlow(std::move(second));
    } else {
        // Both flows are now parked at known places: the second at its read and the first at its
        // join. Releasing one at a time makes the order certain.
        ASSERT_TRUE(waitUntil([&] { return store->holding() && room->heldCount() == 1; }));
        const std::vector<QString> statusesBefore = statuses;
        store->release();
        // The second press has to finish while the first is still held at the join, which shows
        // that it gives up by itself and does not wait for the other's outcome.
        runFlow(std::move(second));
        EXPECT_EQ(statuses, statusesBefore) << "the second press said nothing";
        room->releaseHeld();
        runFlow(std::move(first));
    }

    EXPECT_EQ(state->statusText(), QStringLiteral("Đã kết nối phòng voice"));
    ASSERT_EQ(world.service.requests().size(), 1u);
    EXPECT_EQ(world.service.requests()[0].body,
              R"({"room":"gwd-production-main","identity":"123-456-789","deviceToken":"dev-7"})");
    EXPECT_EQ(factory->created().size(), 1u);
    EXPECT_EQ(room->calls({Kind::Connect}).size(), 1u);
    EXPECT_FALSE(state->connecting());
}
// A bool has no name field for caseName to read, so the two variants are named here.
INSTANTIATE_TEST_SUITE_P(Connect, TwoQuickPresses, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& row) {
    return std::string(row.param ? "SecondResumesAfterTheFirstIsIn" : "SecondResumesWhileTheFirstConnects");
});

// Tries both kinds of press, with a typed code and with the remembered token, as they take
// different checks. No second answer is scripted, and the request count shows that none was
// needed.
TEST_F(ConnectFlow, AConnectWhileConnectedChangesNothing)
{
    ASSERT_TRUE(signIn());
    const std::vector<QString> statusesBefore = statuses;
    for (const bool rememberedOnly : {false, true})
        runFlow(state->_connect(rememberedOnly));
    EXPECT_EQ(statuses, statusesBefore);
    EXPECT_EQ(world.service.requests().size(), 1u);
    EXPECT_EQ(factory->created().size(), 1u);
}

// ---- failures after the checks ------------------------------------------------------------

struct Failure {
    // One row of a failure that strikes after the checks have passed. arrange receives the fixture
    // and prepares the service and the room before the connect starts.
    const char* name;
    std::function<void(ConnectFlow&)> arrange;
    const char* status;
    int disconnects; // of the room this attempt created (-1: none created)
};
void PrintTo(const Failure& row, std::ostream* out)
{
    *out << row.name;
}

class ConnectFailure : public ConnectFlow, public ::testing::WithParamInterface<Failure> {};

// The counterpart of the refusals: here connecting must have been shown, and must be down again
// afterwards. Whatever the attempt had built by the time it failed, such as the feed, the event
// subscriptions and the device lists, has to be gone.
TEST_P(ConnectFailure, ShowsTheErrorAndLeavesNothingBehind)
{
    const Failure& c = GetParam();
    type(kId, QStringLiteral("ABC123"));
    c.arrange(*this);

    runFlow(state->_connect());

    EXPECT_EQ(state->statusText(), QString::fromUtf8(c.status));
    EXPECT_TRUE(sawConnecting);
    EXPECT_FALSE(state->connecting());
    EXPECT_FALSE(state->connected());
    EXPECT_EQ(state->positionsChannel(), nullptr);
    EXPECT_FALSE(state->hasRoomEventsCancel());
    EXPECT_FALSE(state->hasLocalEventsCancel());
    EXPECT_TRUE(state->audioInputs().empty());
    // With -1 the token request failed before a room was asked for, so there is nothing to leave.
    // From zero up the value is the exact number of Disconnect calls the room must have seen.
    if (c.disconnects < 0) {
        EXPECT_TRUE(factory->created().empty());
    } else {
        EXPECT_EQ(room->calls({Kind::Disconnect}).size(), static_cast<size_t>(c.disconnects));
        EXPECT_EQ(room->listenerCount(), 0) << "the event subscriptions made so far ended";
    }
}

// The rows follow the flow's own order: token, join, microphone, device lists. A failed join still
// expects one Disconnect, because the room had been created by then.
INSTANTIATE_TEST_SUITE_P(
    Connect, ConnectFailure,
    ::testing::Values(Failure{"TokenRefused",
                              [](ConnectFlow& flow) { flow.world.service.script(Answer::respond(503, "{}")); },
                              "Lỗi kết nối: Exception: Token server HTTP 503", -1},
                      Failure{"JoinFails",
                              [](ConnectFlow& flow) {
                                  flow.world.service.script(Answer::respond(200, kGrantWithoutDevice));
                                  flow.room->failCalls(Kind::Connect, QStringLiteral("could not join"));
                              },
                              "Lỗi kết nối: could not join", 1},
                      Failure{"MicrophoneFails",
                              [](ConnectFlow& flow) {
                                  flow.world.service.script(Answer::respond(200, kGrantWithoutDevice));
                                  flow.room->failCalls(Kind::SetMicrophoneEnabled, QStringLiteral("no mic"));
                              },
                              // The room is left once by the microphone step and once more by the failure path.
                              "Lỗi kết nối: Exception: Không mở được microphone: no mic", 2},
                      Failure{"DeviceListFails",
                              [](ConnectFlow& flow) {
                                  flow.world.service.script(Answer::respond(200, kGrantWithoutDevice));
                                  // Fails the last of the four room calls of a connect, when the
                                  // room is joined and the microphone is already on, so this row
                                  // undoes the most.
                                  flow.room->failCalls(Kind::ListAudioOutputs, QStringLiteral("no devices"));
                              },
                              "Lỗi kết nối: no devices", 1}),
    caseName<Failure>);

// The new token is stored as soon as the service grants it and does not wait for the join, so a
// room that cannot be reached does not cost the player the verification.
TEST_F(ConnectFlow, ADeviceTokenIssuedBeforeAFailedJoinStaysStored)
{
    room->failCalls(Kind::Connect, QStringLiteral("could not join"));
    EXPECT_FALSE(signIn());
    EXPECT_EQ(runFlow(store->read(kKey)), QStringLiteral("dev-1"));
    EXPECT_TRUE(state->hasVerifiedDevice());
}

TEST_F(ConnectFlow, AFeedThatCannotBeReachedStillLeavesThePlayerConnected)
{
    ScriptedHttpsServer lonely; // a token service with no feed: its "/positions" answers 404
    VoiceHomePageServices services;
    services.roomFactory = factory;
    services.secureStore = store;
    services.network = network;
    services.service = lonely.endpoint();
    state->dispose();
    state = VoiceHomePageState::create(std::move(services));
    // Drops what the replaced state recorded. The new state was not made by makeState(), so the
    // recorder is connected again just below with the same rule of one entry per change.
    statuses.clear();
    QObject::connect(state.get(), &VoiceHomePageState::changed, state.get(), [this] {
        if (state->statusText() != (statuses.empty() ? QStringLiteral("Chưa kết nối") : statuses.back()))
            statuses.push_back(state->statusText());
    });
    type(kId, QStringLiteral("ABC"));
    // The order of the two answers matters: the token request comes first and the feed's opening
    // request second.
    lonely.script(Answer::respond(200, kGrantWithoutDevice));
    lonely.script(Answer::respond(404, "{}"));

    runFlow(state->_connect());
    ASSERT_TRUE(waitUntil([&] { return statuses.back() == QStringLiteral("Mất kết nối tọa độ"); }));
    EXPECT_TRUE(state->connected());
    EXPECT_THAT(statuses, ElementsAre(QStringLiteral("Đang lấy token..."), QStringLiteral("Đang kết nối voice..."),
                                      QStringLiteral("Đã kết nối phòng voice"), QStringLiteral("Lỗi WebSocket tọa độ"),
                                      QStringLiteral("Mất kết nối tọa độ")));
    // Leaves before the test returns, because the local server is destroyed at the end of this
    // scope while the state lives on until TearDown, and a lost feed is otherwise tried again.
    runFlow(state->_disconnect());
}

// ---- the feed comes back while connected ---------------------------------------------------

const QString kNearby = QStringLiteral(R"({"type":"player_positions","players":[)"
                                       R"({"id":"123456789","location":{"x":0,"y":0,"z":0}},)"
                                       R"({"id":"987654321","location":{"x":10,"y":0,"z":0}}]})");

/// The volume the room plays `publication` at: none while it has no track.
std::optional<double> level(const std::shared_ptr<FakePublication>& publication)
{
    // An empty result has two sources: a publication without a track, and a track whose volume has
    // not been set.
    const auto track = publication->fakeTrack();
    return track ? track->volume() : std::nullopt;
}

bool heard(const std::shared_ptr<FakePublication>& publication)
{
    // Missing track, unset volume and volume zero all count as not heard, so the cases need not
    // know by which of these means a player was silenced.
    return level(publication).value_or(0) > 0;
}

TEST_F(ConnectFlow, AFeedThatClosesIsOpenedAgainAfterGrowingWaitsAndTheLevelsComeBackWithItsFirstMessage)
{
    auto near = room->addParticipant(QStringLiteral("987-654-321"))->addAudioPublication(QStringLiteral("TR_near"));
    ASSERT_TRUE(signIn());
    ASSERT_TRUE(waitUntil([&] { return world.feedClients.size() == 1; }));
    world.push(kNearby);
    ASSERT_TRUE(waitUntil([&] { return heard(near); }));

    // The server goes away and is back only at the second attempt after the first.
    world.refuseFeeds = 1;
    // Taken before the close, so the measured wait can come out longer than the real one but not
    // shorter, and the lower bounds below stay valid.
    const qint64 closedAt = world.clock.elapsed();
    world.feedClients.front()->close();
    // Three arrivals are the original connection, the refused attempt and the accepted one.
    // feedClients holds accepted connections, hence two of them below.
    ASSERT_TRUE(waitUntil([&] { return world.feedArrivals.size() == 3; }, 20s));
    // The voice connection does not depend on the feed: while the feed is away the player stays
    // joined, though nobody is heard without positions.
    EXPECT_TRUE(state->connected()) << "the voice connection stays up";
    // The waits are spread by a fifth either way, and a coarse timer may fire 5 % early.
    EXPECT_GE(world.feedArrivals[1] - closedAt, 750) << "the first wait is about a second";
    // A first wait of 1000 ms shortened by a fifth is 800, and 5 % early makes 760, above the 750
    // asked for. The second wait gives 2000, 1600 and 1520, above 1500.
    EXPECT_GE(world.feedArrivals[2] - world.feedArrivals[1], 1500) << "and the next one twice that";
    ASSERT_EQ(world.feedClients.size(), 2u);

    // Until a message comes, the status line keeps the feed's trouble, and nobody is heard.
    drainEvents(300ms);
    // The refused attempt reports an error and the close reports a loss, so which text stands at
    // this moment depends on which was written last.
    EXPECT_THAT(state->statusText(), ::testing::AnyOf(kFeedLost, kFeedError));
    EXPECT_FALSE(heard(near));

    world.push(kNearby);
    EXPECT_TRUE(waitUntil([&] { return heard(near); }, 2s)) << "the levels come back with the first message";
    EXPECT_EQ(state->statusText(), kConnected);
    EXPECT_EQ(state->positionsChannel()->ended(), false);
    runFlow(state->_disconnect());
    EXPECT_EQ(state->statusText(), QStringLiteral("Đã ngắt kết nối"));
}

TEST_F(ConnectFlow, AFeedThatFallsSilentIsShownAsLostAfterThreeSecondsAndOpenedAgainAfterFive)
{
    auto near = room->addParticipant(QStringLiteral("987-654-321"))->addAudioPublication(QStringLiteral("TR_near"));
    ASSERT_TRUE(signIn());
    ASSERT_TRUE(waitUntil([&] { return world.feedClients.size() == 1; }));
    // Taken just before the push, so the silence measured from here is never shorter than the one
    // the client sees.
    const qint64 lastMessageAt = world.clock.elapsed();
    world.push(kNearby);
    ASSERT_TRUE(waitUntil([&] { return heard(near); }));

    // The server keeps the socket open and sends nothing more.
    ASSERT_TRUE(waitUntil([&] { return state->statusText() == kFeedLost; }, 10s));
    EXPECT_GE(world.clock.elapsed() - lastMessageAt, 3000);
    EXPECT_TRUE(waitUntil([&] { return !heard(near); }));

    ASSERT_TRUE(waitUntil([&] { return world.feedClients.size() == 2; }, 15s));
    // The limit is the 5000 ms of silence plus the shortest first wait: 1000 ms less a fifth and 5
    // % is 760, rounded down to 750.
    EXPECT_GE(world.feedArrivals[1] - lastMessageAt, 5000 + 750) << "silent for 5 s, then the first wait";
    // The front client is the original connection, which this server did not close, so it can only
    // have been ended from the client's side.
    EXPECT_TRUE(waitUntil([&] { return world.feedClients.front()->state() == QAbstractSocket::UnconnectedState; }))
        << "the stuck connection is dropped";
    EXPECT_EQ(state->statusText(), kFeedLost);

    world.push(kNearby);
    EXPECT_TRUE(waitUntil([&] { return heard(near); }, 2s)) << "the levels come back with the first message";
    EXPECT_EQ(state->statusText(), kConnected);
}

// The feed's trouble may clear the status line only while the line still shows that trouble. Here
// another action writes over it first, and the return of the positions must leave the newer text
// alone.
TEST_F(ConnectFlow, AStatusWrittenOverTheFeedsTroubleIsNotReplacedWhenPositionsComeBack)
{
    ASSERT_TRUE(signIn());
    ASSERT_TRUE(waitUntil([&] { return world.feedClients.size() == 1; }));
    // No position is pushed after the sign-in, so a feed that opens and stays silent from the
    // start counts as lost too.
    ASSERT_TRUE(waitUntil([&] { return state->statusText() == kFeedLost; }, 10s)) << "no positions for 3 s";
    runFlow(state->_toggleMicrophone());
    ASSERT_EQ(state->statusText(), QStringLiteral("Microphone đang tắt"));
    world.push(kNearby);
    // The timestamp shows that the message was really handled; without this wait the status could
    // be unchanged simply because nothing had arrived yet.
    ASSERT_TRUE(waitUntil([&] { return state->positionsUpdatedAt().has_value(); }));
    drainEvents(50ms);
    EXPECT_EQ(state->statusText(), QStringLiteral("Microphone đang tắt"));
}

// ---- the system-wide hotkey ---------------------------------------------------------------

using Methods = std::vector<QString>;
const QString kRegister = QStringLiteral("register");
const QString kUnregister = QStringLiteral("unregister");

TEST_F(ConnectFlow, TheSystemWideHotkeyIsHeldOnlyWhileConnected)
{
    // The binding becomes available some time after initialization, so it is waited for. Otherwise
    // the empty list below would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return state->hotKey().has_value(); }));
    // Gives a premature registration more than a second to show itself before the list is checked
    // for emptiness.
    drainEvents(1200ms);
    EXPECT_THAT(host.methods, IsEmpty()) << "not before a connection";

    ASSERT_TRUE(signIn());
    ASSERT_TRUE(waitUntil([&] { return host.methods.size() == 1; }));
    EXPECT_EQ(host.keys, Methods{QStringLiteral("keyG")});
    runFlow(state->_disconnect());
    // The binding survives the disconnect; what ends is the hold on the key. Each round of connect
    // and leave therefore adds one register and one unregister to the list.
    EXPECT_TRUE(waitUntil([&] { return host.methods == Methods{kRegister, kUnregister}; }));
    EXPECT_EQ(state->hotKey()->key, HotKeyBinding::defaultBinding().key) << "the binding itself stays";

    ASSERT_TRUE(signIn(kGrantWithoutDevice));
    // The event goes to the last room the factory handed out, the one this second sign-in joined,
    // and carries no reason, so the status falls back to a general text.
    factory->created().back()->raiseEvent(RoomEvent(RoomEvent::Type::Disconnected));
    ASSERT_TRUE(waitUntil([&] { return !state->connected(); }));
    EXPECT_EQ(state->statusText(), QStringLiteral("Lỗi kết nối: máy chủ voice đã kết thúc phiên"))
        << "a room lost without a reason of its own";
    EXPECT_TRUE(waitUntil([&] { return host.methods == Methods{kRegister, kUnregister, kRegister, kUnregister}; }));

    factory->setNext(FakeRoom::create());
    ASSERT_TRUE(signIn(kGrantWithoutDevice));
    ASSERT_TRUE(waitUntil([&] { return host.methods.size() == 5; }));
    // The third way to lose the key, after leaving and a dropped room: disposing the page while
    // connected must also give it back to the system.
    state->dispose();
    EXPECT_TRUE(waitUntil([&] { return host.methods.size() == 6 && host.methods.back() == kUnregister; }));
}

// In push-to-talk the connect leaves the microphone off: it is first published when the key is
// held. While it is on, the meter reads the room's level (held to 0..1) and the button's ring
// follows the room's word that the player talks; off, both rest and nothing is read.
TEST_F(ConnectFlow, InPushToTalkTheMicrophoneWaitsForTheKeyAndItsMeterAndRingFollowTheRoomWhileOn)
{
    ASSERT_TRUE(waitUntil([&] { return state->hotKey().has_value(); }));
    // The mode is saved before the sign-in, because the connect consults it when it decides
    // whether to switch the microphone on.
    runFlow(state->_saveHotKey(*state->hotKey(), HotKeyMode::PushToTalk));
    const auto local = room->fakeLocalParticipant();
    // Set before the connect, so that a level of 0 while the microphone is off shows that this
    // value is not being read.
    local->setAudioLevel(0.5);
    ASSERT_TRUE(signIn());
    EXPECT_TRUE(room->calls({Kind::SetMicrophoneEnabled}).empty());
    EXPECT_FALSE(state->microphoneEnabled());
    EXPECT_FALSE(state->microphoneMeterRunning()) << "no timer while the microphone is off";
    drainEvents(3 * VoiceHomePageState::kMeterEvery);
    EXPECT_EQ(state->microphoneLevel(), 0.0);

    QSignalSpy levels(state.get(), &VoiceHomePageState::microphoneLevelChanged);
    host.channel.invokeMethod(QStringLiteral("hotkeyPressed"));
    ASSERT_TRUE(waitUntil([&] { return state->microphoneEnabled(); }));
    EXPECT_TRUE(state->microphoneMeterRunning());
    // Each pair is the level the room reports and the level to show. Values outside 0 to 1 are
    // held to the nearest end, and NaN, which compares false with everything, must come out as 0
    // instead of slipping through the limits.
    for (const auto& [reported, shown] : std::vector<std::pair<double, double>>{
             {0.5, 0.5}, {0.25, 0.25}, {1.7, 1.0}, {0.0, 0.0}, {-0.2, 0.0}, {std::nan(""), 0.0}, {1.0, 1.0}}) {
        local->setAudioLevel(reported);
        // The init-capture copies the structured binding into a variable of the lambda, since not
        // every compiler lets a lambda capture such a binding directly.
        EXPECT_TRUE(waitUntil([&, shown = shown] { return state->microphoneLevel() == shown; }, 2s))
            << reported << " is shown as " << state->microphoneLevel();
    }
    // The shown level moves five times (0.5, 0.25, 1, 0, 1), as the three rows shown as 0 follow
    // each other. A notification on every tick of the meter would soon exceed the limit.
    EXPECT_LE(levels.count(), 7) << "notified only when the level moves";
    local->raiseEvent({ParticipantEvent::Type::SpeakingChanged, true});
    EXPECT_TRUE(waitUntil([&] { return state->microphoneSpeaking(); }));

    host.channel.invokeMethod(QStringLiteral("hotkeyReleased"));
    // Waits for the busy flag as well, because switching off is an asynchronous call and the
    // checks below describe the state after it has finished.
    ASSERT_TRUE(waitUntil([&] { return !state->microphoneEnabled() && !state->microphoneBusy(); }));
    EXPECT_FALSE(state->microphoneSpeaking());
    EXPECT_EQ(state->microphoneLevel(), 0.0) << "the meter rests at the floor";
    EXPECT_FALSE(state->microphoneMeterRunning());
    local->raiseEvent({ParticipantEvent::Type::SpeakingChanged, true}); // late, from before the release
    drainEvents(3 * VoiceHomePageState::kMeterEvery);
    EXPECT_FALSE(state->microphoneSpeaking());
    EXPECT_EQ(state->microphoneLevel(), 0.0);
    // One call for the press and one for the release; neither the connect nor the late speaking
    // event added another.
    EXPECT_EQ(room->calls({Kind::SetMicrophoneEnabled}),
              (std::vector<MediaCall>{{Kind::SetMicrophoneEnabled, {}, 1}, {Kind::SetMicrophoneEnabled, {}, 0}}));
    runFlow(state->_disconnect());
}

TEST_F(ConnectFlow, AKeyTheHostRefusesAtConnectIsANoticeAndTheConnectionGoesOn)
{
    // Set before the sign-in, since the registration follows from the connect. The refusal goes
    // out as a notice and leaves the status line with the connection's own text.
    host.registerAnswer = engine::MethodResult::error("register_failed", "Windows could not register this hotkey");
    QSignalSpy notices(state.get(), &VoiceHomePageState::noticeShown);
    ASSERT_TRUE(signIn());
    ASSERT_TRUE(waitUntil([&] { return notices.count() == 1; }));
    EXPECT_EQ(notices.front().front().toString(),
              QStringLiteral("Không đăng ký được phím tắt: Windows could not register this hotkey"));
    EXPECT_TRUE(state->connected());
    EXPECT_EQ(state->statusText(), QStringLiteral("Đã kết nối phòng voice"));
}

TEST_F(ConnectFlow, WhileConnectedASavedKeyStaysHeldAndARefusedOneGivesTheOldOneBack)
{
    ASSERT_TRUE(signIn());
    ASSERT_TRUE(waitUntil([&] { return host.methods.size() == 1; }));
    runFlow(state->_saveHotKey(HotKeyBinding::onPhysicalKey(usage::kKeyH, QStringList{"control"})));
    drainEvents(20ms);
    // Two registrations with no unregister in between: the new key is asked for directly, so there
    // is no moment without one.
    EXPECT_EQ(host.methods, (Methods{kRegister, kRegister})) << "not let go while connected";

    host.registerAnswer = engine::MethodResult::error("register_failed", "Windows could not register this hotkey");
    try {
        runFlow(state->_saveHotKey(HotKeyBinding::onPhysicalKey(usage::kArrowUp, std::nullopt)));
        // Reached only when the save returns normally, so it turns a missing exception into a
        // failure.
        ADD_FAILURE() << "the refusal ends the save";
    } catch (const tesselvoice::Failure& e) {
        EXPECT_EQ(e.text(), QStringLiteral("Không đăng ký được phím tắt: Windows could not register this hotkey"));
    }
    // The four keys asked for are G at the connect, H at the first save, the arrow that is
    // refused, and H once more. The scripted refusal still applies to that last request, but what
    // counts here is that it was made.
    ASSERT_EQ(host.keys.size(), 4u);
    EXPECT_EQ(host.keys.back(), QStringLiteral("keyH"))
        << "the host gave up the old key with the refused one; it is asked for it again";
    EXPECT_EQ(hotKeyLabel(*state->hotKey()), QStringLiteral("Ctrl + H"));
    runFlow(state->_disconnect());
}

// ---- the system's devices change while connected ------------------------------------------

const AudioDevice kMic1{QStringLiteral("mic-1"), QStringLiteral("Headset")};
// Without a label, as in SetUp, so that comparing the whole list also covers a device known only
// by its ID.
const AudioDevice kMic2{QStringLiteral("mic-2"), {}};
const AudioDevice kOut1{QStringLiteral("out-1"), QStringLiteral("Speakers")};
const AudioDevice kOut2{QStringLiteral("out-2"), QStringLiteral("USB headphones")};

TEST_F(ConnectFlow, AnAudioServerThatComesBackBringsBackTheSelectionsAndTheConnectionsStatus)
{
    ASSERT_TRUE(signIn());
    // The server goes: the client reports both devices lost and lists nothing.
    room->setAudioDevices({}, {});
    // The lists were emptied before these events, because the state asks the room for them when it
    // handles AudioDevicesChanged. Both losses write to the one status line, so the later one, the
    // output's, is what the check finds.
    room->raiseEvent(RoomEvent(RoomEvent::Type::InputDeviceLost, nullptr, nullptr, nullptr, "Headset is gone"));
    room->raiseEvent(RoomEvent(RoomEvent::Type::OutputDeviceLost, nullptr, nullptr, nullptr, "Speakers is gone"));
    room->raiseEvent(RoomEvent(RoomEvent::Type::AudioDevicesChanged));
    ASSERT_TRUE(waitUntil([&] { return state->audioOutputs().empty(); }));
    EXPECT_EQ(state->statusText(), QStringLiteral("Không chọn được loa/tai nghe: Speakers is gone"));
    EXPECT_EQ(state->selectedOutputId(), std::nullopt);

    // It comes back with its devices.
    room->setAudioDevices({kMic1, kMic2}, {kOut1});
    room->raiseEvent(RoomEvent(RoomEvent::Type::AudioDevicesChanged));
    ASSERT_TRUE(waitUntil([&] { return state->audioOutputs().size() == 1; }));
    // The report of the loss gives way once the devices are back, so the player is not left
    // reading about a problem that has ended.
    EXPECT_EQ(state->statusText(), kConnected);
    EXPECT_EQ(state->audioInputs(), (std::vector<AudioDevice>{kMic1, kMic2}));
    EXPECT_EQ(state->selectedInputId(), QStringLiteral("mic-1"));
    EXPECT_EQ(state->selectedOutputId(), QStringLiteral("out-1"));
    EXPECT_TRUE(room->calls({Kind::SwitchAudioInput, Kind::SwitchAudioOutput}).empty())
        << "the player chose nothing: the client stays on the system's default";
}

TEST_F(ConnectFlow, AChosenOutputThatIsUnpluggedAndPluggedInAgainIsUsedAgain)
{
    room->setAudioDevices({kMic1}, {kOut1, kOut2});
    ASSERT_TRUE(signIn());
    runFlow(state->_selectAudioOutput(QStringLiteral("out-2")));
    runFlow(state->_toggleMicrophone());
    // Serves as a marker: the microphone's text must survive a change of the lists that takes no
    // device away from the player.
    const QString toggled = state->statusText();

    // A new microphone: the list grows, nothing else changes.
    room->setAudioDevices({kMic1, kMic2}, {kOut1, kOut2});
    room->raiseEvent(RoomEvent(RoomEvent::Type::AudioDevicesChanged));
    ASSERT_TRUE(waitUntil([&] { return state->audioInputs().size() == 2; }));
    EXPECT_EQ(state->statusText(), toggled);
    EXPECT_EQ(state->selectedOutputId(), QStringLiteral("out-2"));

    // Unplugged: the report stays while the device is away.
    room->setAudioDevices({kMic1, kMic2}, {kOut1});
    room->raiseEvent(RoomEvent(RoomEvent::Type::OutputDeviceLost, nullptr, nullptr, nullptr, "out-2 is gone"));
    room->raiseEvent(RoomEvent(RoomEvent::Type::AudioDevicesChanged));
    ASSERT_TRUE(waitUntil([&] { return state->audioOutputs().size() == 1; }));
    EXPECT_EQ(state->statusText(), QStringLiteral("Không chọn được loa/tai nghe: out-2 is gone"));
    // The selection shown is cleared while the device is away, but the choice itself is
    // remembered, as the second half shows.
    EXPECT_EQ(state->selectedOutputId(), std::nullopt);

    // Plugged in again: the room goes back to it.
    room->setAudioDevices({kMic1, kMic2}, {kOut1, kOut2});
    room->raiseEvent(RoomEvent(RoomEvent::Type::AudioDevicesChanged));
    ASSERT_TRUE(waitUntil([&] { return state->audioOutputs().size() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return state->selectedOutputId() == QStringLiteral("out-2"); }));
    // The first switch is the player's own choice and the second is made by the state when the
    // device returns. Being absent from the list in between caused no call.
    EXPECT_EQ(room->calls({Kind::SwitchAudioOutput}),
              (std::vector<MediaCall>{{Kind::SwitchAudioOutput, QStringLiteral("out-2"), 0},
                                      {Kind::SwitchAudioOutput, QStringLiteral("out-2"), 0}}));
    EXPECT_EQ(room->selectedOutput(), QStringLiteral("out-2"));
    EXPECT_EQ(state->statusText(), kConnected);
}

// ---- the media server drops the room ------------------------------------------------------

TEST_F(ConnectFlow, WhileTheClientReconnectsTheStatusLineSaysSoAndThenThatItIsBack)
{
    ASSERT_TRUE(signIn());
    room->raiseEvent(RoomEvent(RoomEvent::Type::Reconnecting));
    // A temporary loss reuses the text of the first connect, and connected() stays true
    // throughout, so the page does not fall back to the sign-in form.
    ASSERT_TRUE(waitUntil([&] { return state->statusText() == QStringLiteral("Đang kết nối voice..."); }));
    EXPECT_TRUE(state->connected());
    room->raiseEvent(RoomEvent(RoomEvent::Type::Reconnected));
    ASSERT_TRUE(waitUntil([&] { return state->statusText() == QStringLiteral("Đã kết nối phòng voice"); }));
    EXPECT_TRUE(state->connected());
    EXPECT_TRUE(state->microphoneEnabled());
}

TEST_F(ConnectFlow, ADeviceLostMidCallIsShownAsTheDeviceChoiceShowsItsFailures)
{
    ASSERT_TRUE(signIn());
    struct Case {
        RoomEvent::Type type;
        const char* expected;
    };
    // The two texts differ, so the wait in the second round cannot be satisfied by what the first
    // one left on the status line.
    for (const Case c :
         {Case{RoomEvent::Type::OutputDeviceLost, "Không chọn được loa/tai nghe: Headset (usb-1) is gone"},
          Case{RoomEvent::Type::InputDeviceLost, "Không chọn được microphone: Headset (usb-1) is gone"}}) {
        SCOPED_TRACE(c.expected);
        room->raiseEvent(RoomEvent(c.type, nullptr, nullptr, nullptr, QStringLiteral("Headset (usb-1) is gone")));
        ASSERT_TRUE(waitUntil([&] { return state->statusText() == QString::fromUtf8(c.expected); }))
            << state->statusText().toStdString();
        EXPECT_TRUE(state->connected()) << "the call goes on, on the system's default device";
    }
}

// When the server ends the session, the state must clean up without the player asking: feed,
// timer, listeners and lists all go. The room is released and not disconnected, which is what sets
// this apart from an ordinary leave.
TEST_F(ConnectFlow, ARoomLostForGoodIsTakenDownAndAReconnectWorks)
{
    ASSERT_TRUE(signIn());
    ASSERT_TRUE(waitUntil([&] { return !world.feedClients.empty(); }));

    room->raiseEvent(RoomEvent(RoomEvent::Type::Disconnected, nullptr, nullptr, nullptr,
                               QStringLiteral("the media server shut down")));
    ASSERT_TRUE(waitUntil([&] { return !state->connected(); }));
    EXPECT_EQ(state->statusText(), QStringLiteral("Lỗi kết nối: the media server shut down"));
    EXPECT_TRUE(room->released()) << "the client's resources are freed; there is no session left to leave";
    EXPECT_TRUE(room->calls({Kind::Disconnect}).empty());
    EXPECT_EQ(room->listenerCount(), 0);
    EXPECT_FALSE(state->reconcileTimer()->isActive());
    EXPECT_EQ(state->positionsChannel(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return world.feedClients.front()->state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_FALSE(state->microphoneEnabled());
    EXPECT_TRUE(state->audioInputs().empty());

    // The sign-in form is back, and signing in again joins a new room.
    auto next = FakeRoom::create();
    factory->setNext(next);
    ASSERT_TRUE(signIn(kGrantWithoutDevice));
    EXPECT_TRUE(next->joined());
    EXPECT_EQ(state->statusText(), QStringLiteral("Đã kết nối phòng voice"));
}

TEST_F(ConnectFlow, ARoomLostWhileTheConnectListsDevicesEndsTheConnectWithItsReason)
{
    type(kId, QStringLiteral("abc123"));
    world.service.script(Answer::respond(200, kGrantWithoutDevice));
    // Listing the outputs is the last room call of a connect, so the loss arrives when nearly
    // everything is set up and the flow is about to report success.
    room->holdCalls(Kind::ListAudioOutputs);
    auto connect = state->_connect();
    ASSERT_TRUE(waitUntil([&] { return room->heldCount() == 1; }));
    room->raiseEvent(RoomEvent(RoomEvent::Type::Disconnected, nullptr, nullptr, nullptr,
                               QStringLiteral("the media server shut down")));
    // Lets the loss be handled while the flow is still suspended, so that on waking the flow finds
    // the room already gone.
    drainEvents(50ms);
    room->releaseHeld();
    runFlow(std::move(connect));

    EXPECT_FALSE(state->connected()) << "a dead room is never shown as joined";
    EXPECT_FALSE(state->connecting());
    EXPECT_EQ(state->statusText(), QStringLiteral("Lỗi kết nối: the media server shut down"));
    EXPECT_TRUE(room->released());
    EXPECT_TRUE(room->calls({Kind::Disconnect}).empty()) << "there is no session left to leave";
    EXPECT_EQ(room->listenerCount(), 0);
    EXPECT_EQ(state->positionsChannel(), nullptr);

    // And the next attempt joins normally.
    auto next = FakeRoom::create();
    factory->setNext(next);
    ASSERT_TRUE(signIn(kGrantWithoutDevice));
    EXPECT_EQ(state->statusText(), QStringLiteral("Đã kết nối phòng voice"));
}

// ---- the microphone and the devices while connected ---------------------------------------

TEST_F(ConnectFlow, AToggleThatFinishesAfterLeavingStillWritesItsResult)
{
    ASSERT_TRUE(signIn());
    // Held only after the sign-in, because the connect switches the microphone on through the same
    // kind of call and would otherwise be stopped there.
    room->holdCalls(Kind::SetMicrophoneEnabled);
    auto toggle = state->_toggleMicrophone();
    ASSERT_TRUE(waitUntil([&] { return room->heldCount() == 1; }));
    runFlow(state->_disconnect());
    EXPECT_EQ(state->statusText(), QStringLiteral("Đã ngắt kết nối"));

    room->releaseHeld();
    runFlow(std::move(toggle));
    EXPECT_FALSE(state->microphoneEnabled());
    EXPECT_FALSE(state->microphoneBusy());
    EXPECT_EQ(state->statusText(), QStringLiteral("Microphone đang tắt"));
}

TEST_F(ConnectFlow, ChoosingDevices)
{
    ASSERT_TRUE(signIn());
    runFlow(state->_selectAudioInput(QStringLiteral("mic-2")));
    EXPECT_EQ(state->selectedInputId(), QStringLiteral("mic-2"));
    EXPECT_EQ(room->selectedInput(), QStringLiteral("mic-2"));

    room->failCalls(Kind::SwitchAudioOutput, QStringLiteral("device busy"));
    runFlow(state->_selectAudioOutput(QStringLiteral("out-1")));
    EXPECT_EQ(state->statusText(), QStringLiteral("Không chọn được loa/tai nghe: device busy"));
    // out-1 was already selected by default, so this shows that a failed switch does not clear the
    // selection. The microphone case below is the stronger one, as it asks for a different device
    // than the one in use.
    EXPECT_EQ(state->selectedOutputId(), QStringLiteral("out-1"));
    room->failCalls(Kind::SwitchAudioInput, QStringLiteral("unplugged"));
    runFlow(state->_selectAudioInput(QStringLiteral("mic-1")));
    EXPECT_EQ(state->statusText(), QStringLiteral("Không chọn được microphone: unplugged"));
    EXPECT_EQ(state->selectedInputId(), QStringLiteral("mic-2")) << "a refused choice keeps the previous one";

    // No choice, or an id the list does not hold, asks nothing of the room.
    room->clearCalls();
    runFlow(state->_selectAudioInput(std::nullopt));
    runFlow(state->_selectAudioInput(QStringLiteral("not-listed")));
    EXPECT_THAT(room->calls({Kind::SwitchAudioInput}), IsEmpty());

    // After leaving and joining again both start at the first listed device.
    runFlow(state->_disconnect());
    // The failures arranged above would still apply to this room, which is used again for the next
    // sign-in.
    room->clearFailures();
    factory->setNext(room); // the same devices again
    ASSERT_TRUE(signIn(kGrantWithoutDevice));
    EXPECT_EQ(state->audioInputs().size(), 2u) << state->statusText().toStdString();
    // mic-2 had been chosen before leaving, so this shows that an explicit choice does not carry
    // over into the next connection.
    EXPECT_EQ(state->selectedInputId(), QStringLiteral("mic-1"));
}

// ---- tearing the page down while the connect waits ----------------------------------------

struct WaitPoint {
    const char* name;
    std::optional<Kind> held; // none: the token request, which the service never answers
};
void PrintTo(const WaitPoint& row, std::ostream* out)
{
    *out << row.name;
}

// Runs the same teardown at each place where the connect can be suspended. The danger is a
// coroutine that resumes after its page is gone, so a new waiting step in the flow deserves a row
// of its own.
class TearDownDuringConnect : public ConnectFlow, public ::testing::WithParamInterface<WaitPoint> {};

TEST_P(TearDownDuringConnect, IsSafeAndLeavesTheRoom)
{
    const WaitPoint& c = GetParam();
    state->dispose();
    // The state from SetUp is replaced because the token service setting is fixed when a state is
    // created. The old one is disposed first, so two live pages do not share the fixture's
    // services.
    state = makeState(TokenServiceSettings{std::chrono::milliseconds(300)});
    type(kId, QStringLiteral("ABC"));
    if (c.held) {
        world.service.script(Answer::respond(200, kGrantWithoutDevice));
        room->holdCalls(*c.held);
    } else {
        world.service.script(Answer::neverAnswer());
    }
    auto flow = state->_connect();
    // Makes sure the flow has really reached its waiting point: the held room call, or, in the row
    // without one, the request that stays unanswered.
    ASSERT_TRUE(waitUntil([&] { return c.held ? room->heldCount() == 1 : world.service.requests().size() == 1; }));

    // The callback opens the gate during the teardown. Holding is switched off before the release,
    // so that the calls the resumed flow makes while cleaning up are not held in turn.
    tearDownWhileWaiting(state, [&] {
        room->stopHolding();
        room->releaseHeld();
    });
    // The flow found the page gone at its next step and took down what it had made: no room
    // stays joined (with its microphone) for a page that no longer exists.
    if (c.held) {
        EXPECT_EQ(room->calls({Kind::Disconnect}).size(), 1u);
        EXPECT_EQ(room->listenerCount(), 0);
    }
    // A room is created only after the token has arrived, so the row stuck at the token request
    // must not have asked for one.
    EXPECT_EQ(factory->created().size(), c.held ? 1u : 0u);
}

// The rows name the suspensions in the order the flow reaches them: token, join, microphone,
// inputs, outputs. Each later row leaves more to take down.
INSTANTIATE_TEST_SUITE_P(Connect, TearDownDuringConnect,
                         ::testing::Values(WaitPoint{"TokenRequest", std::nullopt}, WaitPoint{"Join", Kind::Connect},
                                           WaitPoint{"Microphone", Kind::SetMicrophoneEnabled},
                                           WaitPoint{"InputList", Kind::ListAudioInputs},
                                           WaitPoint{"OutputList", Kind::ListAudioOutputs}),
                         caseName<WaitPoint>);

} // namespace
} // namespace tesselvoice::test
