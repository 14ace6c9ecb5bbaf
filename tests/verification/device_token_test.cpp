// Device tokens in a real Secret Service (gnome-keyring in a private D-Bus session, started by
// tests/support/with_keyring.sh), through the store the secure storage plug-in registers, and the
// token exchange's use of them.
#include "app/connection/voice_home_page_state.h"
#include "app/platform/failure.h"
#include "app/platform/secure_store.h"
#include "app/platform/service_keys.h"
#include "engine/binary_messenger.h"
#include "engine/plugin_registrar.h"
#include "plugins/secure_storage/secure_storage_plugin.h"
#include "tests/support/flow.h"
#include "tests/support/qt_printers.h"
#include "tests/support/scripted_https_server.h"
#include "tests/support/state_peer.h"

#include <QNetworkAccessManager>
#include <QProcess>

#include <gtest/gtest.h>

namespace tesselvoice::test {
namespace {

using Answer = ScriptedAnswer;

const QString kId = QStringLiteral("123-456-789");
// The entry name that `_saveDeviceToken(kId, ...)` must produce. It is written out in full rather
// than built from `kId`, so looking it up also checks how the key is formed.
const QString kKey = QStringLiteral("tesselvoice.device_token.123-456-789");
const QString kExpired =
    QStringLiteral("Exception: Thiết bị đã xác minh hết hạn hoặc không còn hợp lệ; hãy gửi mã mới");

/// Runs a program to its end; its standard output, or none when it failed.
std::optional<QString> run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    // Only standard error goes to the test's log; standard output stays captured, because it is
    // the result.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    // A program that does not start, runs past 30 seconds, crashes or exits with a non-zero code
    // gives none. A lookup that finds no entry is expected to end here too, which is how the tests
    // below see a deleted token.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput());
}

/// What the Secret Service holds under `key`, read by libsecret's own tool rather than by us.
std::optional<QString> lookUp(const QString& key)
{
    // These two attributes must match the ones the store files its entries under, or the lookup
    // finds nothing even though the token is there.
    return run(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("server"),
                                               QStringLiteral("Tessel Voice"), QStringLiteral("user"), key});
}

// GoogleTest builds a new fixture for each test, so the store registration, the server and the
// state are fresh each time. The keyring behind them is shared and keeps its entries from test to
// test, hence the removal in `SetUp`.
class DeviceTokenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("TV_KEYRING_SCRIPT"))
            << "run this program through tests/support/with_keyring.sh";
        ASSERT_TRUE(store) << "the secure storage plug-in provided no store";
        state = makeState();
        // Each test starts from an empty entry for the player.
        runFlow(store->remove(kKey));
    }

    void TearDown() override
    {
        // A failed assertion in `SetUp` skips the test body but still runs this, possibly before
        // `state` was made.
        if (state)
            state->dispose();
    }

    std::shared_ptr<VoiceHomePageState> makeState()
    {
        VoiceHomePageServices services;
        services.secureStore = store;
        services.network = network;
        // The server already listens by now: it is a member, constructed before `SetUp` calls
        // this.
        services.service = server.endpoint();
        return VoiceHomePageState::create(std::move(services));
    }

    // Reads through the state, as the program does; `lookUp` is the independent view of the same
    // entry.
    std::optional<QString> read(const QString& id = kId) { return runFlow(state->_readDeviceToken(id)); }

    /// The token exchange's error text, or the empty text when it succeeded.
    QString exchangeError(QString code, std::optional<QString> deviceToken, bool rememberedOnly)
    {
        try {
            runFlow(state->_exchangeToken(kId, std::move(code), std::move(deviceToken), rememberedOnly));
            return {};
        } catch (const FlowTimedOut&) {
            // An exchange that never ends must fail the test, not come back as a text to compare
            // with the expected error.
            throw;
        } catch (const std::exception& e) {
            return errorText(e);
        }
    }

    /// The store as the host's registration of the plug-in provides it.
    static std::shared_ptr<SecureStore> registeredStore()
    {
        engine::Messenger messenger;
        engine::ServiceRegistry registry;
        engine::PluginRegistrar registrar(QStringLiteral("secure_storage"), messenger.hostSide(), registry);
        RegisterSecureStoragePlugin(&registrar);
        // The messenger, registry and registrar end with this call, so the returned pointer keeps
        // the store alive and the store has to work without them.
        return registry.find(kSecureStoreService);
    }

    std::shared_ptr<SecureStore> store = registeredStore();
    std::shared_ptr<QNetworkAccessManager> network = std::make_shared<QNetworkAccessManager>();
    ScriptedHttpsServer server;
    // Declared last so that it is released first, while the server, network and store it was given
    // still exist.
    std::shared_ptr<VoiceHomePageState> state;
};

TEST_F(DeviceTokenTest, SaveReplaceAndDeleteUnderThePlayersKey)
{
    EXPECT_EQ(read(), std::nullopt);

    runFlow(state->_saveDeviceToken(kId, QStringLiteral("dev-1")));
    EXPECT_TRUE(state->hasVerifiedDevice());
    EXPECT_EQ(lookUp(kKey), QStringLiteral("dev-1"));
    EXPECT_EQ(read(), QStringLiteral("dev-1"));

    // The second save replaces the first under the same key, and the non-ASCII letters must
    // survive the way to the keyring and back.
    runFlow(state->_saveDeviceToken(kId, QStringLiteral("dev-2 ünïcode")));
    EXPECT_EQ(read(), QStringLiteral("dev-2 ünïcode"));

    runFlow(state->_deleteDeviceToken(kId));
    EXPECT_FALSE(state->hasVerifiedDevice());
    EXPECT_EQ(read(), std::nullopt);
    EXPECT_EQ(lookUp(kKey), std::nullopt);

    // Forgetting what is not stored is no failure.
    runFlow(state->_deleteDeviceToken(kId));
    EXPECT_FALSE(state->hasVerifiedDevice());
}

TEST_F(DeviceTokenTest, TokensOfDifferentPlayersLieSideBySide)
{
    const QString other = QStringLiteral("987-654-321");
    // `SetUp` clears only the entry of `kId`. This player's entry is overwritten here and deleted
    // again below, so a leftover from an earlier run does no harm.
    runFlow(state->_saveDeviceToken(kId, QStringLiteral("dev-mine")));
    runFlow(state->_saveDeviceToken(other, QStringLiteral("dev-other")));
    runFlow(state->_deleteDeviceToken(other));
    EXPECT_EQ(read(), QStringLiteral("dev-mine"));
    EXPECT_EQ(read(other), std::nullopt);
}

TEST_F(DeviceTokenTest, TearDownWhileTheStoreWorksChangesTheStoreButNotTheFlag)
{
    auto save = state->_saveDeviceToken(kId, QStringLiteral("dev-1"));
    state->dispose(); // the store job is still on its way
    // The save still runs to its end on the disposed state: the token arrives in the keyring, but
    // the flag stays false.
    runFlow(std::move(save));
    EXPECT_FALSE(state->hasVerifiedDevice());
    EXPECT_EQ(lookUp(kKey), QStringLiteral("dev-1"));

    // Saving on a disposed state no longer raises the flag, so it is set directly. Starting from
    // true is what lets the check below show that the delete left it alone.
    StatePeer::setState(*state, [](StatePeer::Fields& s) { s.hasVerifiedDevice = true; });
    runFlow(state->_deleteDeviceToken(kId));
    EXPECT_TRUE(state->hasVerifiedDevice());
    EXPECT_EQ(lookUp(kKey), std::nullopt);
}

TEST_F(DeviceTokenTest, ExchangeStoresANewDeviceTokenBeforeItReturns)
{
    runFlow(state->_saveDeviceToken(kId, QStringLiteral("dev-old")));
    server.script(Answer::respond(200,
                                  R"({"serverUrl":"wss://media.test","token":"access-1","deviceToken":"dev-new"})"));
    EXPECT_EQ(exchangeError(QStringLiteral("ABC123"), QStringLiteral("dev-old"), false), QString());
    // Read straight after the exchange ended, without waiting: a save left running behind it could
    // still show "dev-old" here.
    EXPECT_EQ(read(), QStringLiteral("dev-new"));
    EXPECT_TRUE(state->hasVerifiedDevice());
}

// One answer that must not cost the player the stored token. `error` is the expected result of
// `exchangeError`, so an empty one means the exchange succeeds.
struct KeptCase {
    const char* name;
    Answer answer;
    QString code;
    // True for a verified reconnect, false for the connect button. With a 401 it decides the
    // token's fate: false keeps it, true forgets it if the body parses as JSON.
    bool rememberedOnly;
    QString error;
};

TEST_F(DeviceTokenTest, AnswersThatLeaveTheStoredTokenAlone)
{
    // The plain-text 401 differs from the forgetting test below only in its body: "Unauthorized"
    // fails in the parser and the token stays, while "{}" with the same status and flag removes
    // it.
    const KeptCase cases[] = {
        {"no deviceToken in the answer",
         Answer::respond(200, R"({"serverUrl":"wss://media.test","token":"a"})"),
         QString(),
         true,
         {}},
        {"an empty deviceToken",
         Answer::respond(200, R"({"serverUrl":"wss://media.test","token":"a","deviceToken":""})"),
         QString(),
         true,
         {}},
        {"401 on the connect button, with a message", Answer::respond(401, R"({"error":"Hết hạn"})"), QString(), false,
         QStringLiteral("Exception: Hết hạn")},
        {"401 on the connect button, without one", Answer::respond(401, "{}"), QString(), false,
         QStringLiteral("Exception: Token server HTTP 401")},
        {"401 of a verified reconnect whose body is not JSON", Answer::respond(401, "Unauthorized", "text/plain"),
         QString(), true,
         QStringLiteral("parse error at line 1, column 1: syntax error while parsing value - invalid literal")},
        {"403 of a verified reconnect", Answer::respond(403, R"({"error":"Bị chặn"})"), QStringLiteral("X1"), true,
         QStringLiteral("Exception: Bị chặn")},
    };
    for (const KeptCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Saving again each round gives every case the same start, whatever the one before it did
        // to the token or the flag.
        runFlow(state->_saveDeviceToken(kId, QStringLiteral("dev-1")));
        server.script(c.answer);
        EXPECT_EQ(exchangeError(c.code, QStringLiteral("dev-1"), c.rememberedOnly), c.error);
        EXPECT_EQ(read(), QStringLiteral("dev-1"));
        EXPECT_TRUE(state->hasVerifiedDevice());
        // The server keeps the requests of all rounds, so the last one belongs to this case. The
        // body is the same for the case with code "X1": when a device token is given, the code is
        // not sent.
        EXPECT_EQ(server.requests().back().body,
                  R"({"room":"gwd-production-main","identity":"123-456-789","deviceToken":"dev-1"})");
    }
}

TEST_F(DeviceTokenTest, Unauthorized401OfAVerifiedReconnectForgetsTheToken)
{
    // With and without a message from the service, since both must end in the same expiry text.
    for (const QByteArray& body : {QByteArray(R"({"error":"Token hết hạn"})"), QByteArray("{}")}) {
        SCOPED_TRACE(body.toStdString());
        runFlow(state->_saveDeviceToken(kId, QStringLiteral("dev-1")));
        server.script(Answer::respond(401, body));
        // The expiry message replaces whatever the service said.
        EXPECT_EQ(exchangeError(QStringLiteral("typed"), QStringLiteral("dev-1"), true), kExpired);
        EXPECT_EQ(read(), std::nullopt);
        EXPECT_FALSE(state->hasVerifiedDevice());
    }
}

} // namespace
} // namespace tesselvoice::test
