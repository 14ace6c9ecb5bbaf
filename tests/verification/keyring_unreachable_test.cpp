// With no Secret Service to reach (no session bus at all), the device-token store fails with the
// store's own text, the flows pass it on unchanged, and nothing is written anywhere else instead.
#include "app/connection/voice_home_page_state.h"
#include "app/platform/failure.h"
#include "plugins/secure_storage/keychain_secure_store.h"
#include "tests/support/flow.h"
#include "tests/support/qt_printers.h"
#include "tests/support/scripted_https_server.h"
#include "tests/support/state_peer.h"

#include <QDirIterator>
#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tesselvoice::test {
namespace {

const QString kId = QStringLiteral("123-456-789");

template <class T>
QString failureText(QCoro::Task<T> task)
{
    try {
        runFlow(std::move(task));
    } catch (const FlowTimedOut&) {
        throw;
    } catch (const std::exception& e) {
        return errorText(e);
    }
    ADD_FAILURE() << "the store did not fail";
    return {};
}

QStringList filesUnder(const QString& dir)
{
    QStringList files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.push_back(it.next());
    return files;
}

TEST(KeyringUnreachable, StoreFailsWithItsOwnTextAndNothingFallsBackToAFile)
{
    // No bus address, no display to autolaunch one, and runtime and home folders with no bus
    // socket in them. D-Bus is first used below, so this process never had a bus.
    QTemporaryDir runtime;
    QTemporaryDir home;
    ASSERT_TRUE(runtime.isValid() && home.isValid());
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"})
        qunsetenv(name);
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    qputenv("HOME", home.path().toLocal8Bit());

    ScriptedHttpsServer server;
    VoiceHomePageServices services;
    services.secureStore = std::make_shared<KeychainSecureStore>();
    services.network = std::make_shared<QNetworkAccessManager>();
    services.service = server.endpoint();
    auto state = VoiceHomePageState::create(std::move(services));

    const QString readText = failureText(state->_readDeviceToken(kId));
    const QString writeText = failureText(state->_saveDeviceToken(kId, QStringLiteral("dev-1")));
    EXPECT_FALSE(readText.isEmpty());
    EXPECT_FALSE(readText.startsWith(QStringLiteral("Exception: "))) << "the store's own text, unchanged";
    EXPECT_TRUE(readText.contains(QStringLiteral("D-Bus"))) << readText.toStdString();
    EXPECT_EQ(writeText, readText);
    EXPECT_FALSE(state->hasVerifiedDevice());

    // A token answer the store cannot keep fails the exchange with the same text.
    server.script(
        ScriptedAnswer::respond(200, R"({"serverUrl":"wss://media.test","token":"access-1","deviceToken":"dev-1"})"));
    EXPECT_EQ(failureText(state->_exchangeToken(kId, QStringLiteral("ABC"), std::nullopt, false)), writeText);
    EXPECT_FALSE(state->hasVerifiedDevice());

    // And the 401 of a verified reconnect: the store's text in place of the expiry message.
    StatePeer::setState(*state, [](StatePeer::Fields& s) { s.hasVerifiedDevice = true; });
    server.script(ScriptedAnswer::respond(401, "{}"));
    EXPECT_EQ(failureText(state->_exchangeToken(kId, QString(), QStringLiteral("dev-1"), true)), writeText);
    EXPECT_TRUE(state->hasVerifiedDevice());

    EXPECT_TRUE(filesUnder(home.path()).isEmpty()) << filesUnder(home.path()).join(u' ').toStdString();
    EXPECT_TRUE(filesUnder(runtime.path()).isEmpty()) << filesUnder(runtime.path()).join(u' ').toStdString();
    state->dispose();
}

} // namespace
} // namespace tesselvoice::test
