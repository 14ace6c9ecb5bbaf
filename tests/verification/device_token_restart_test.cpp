// A stored device token outlives the store's process: the keyring daemon is stopped and started
// again on the same home folder, and the next run of the program reads the token back.
//
// The "next run" is this program started again (with TV_READ_BACK set to the token it must find):
// libsecret keeps its session with the daemon for the life of a process, so only a new process
// meets the new daemon the way the program's next start would.
#include "app/connection/voice_home_page_state.h"
#include "plugins/secure_storage/keychain_secure_store.h"
#include "tests/support/flow.h"
#include "tests/support/qt_printers.h"

#include <QCoreApplication>
#include <QProcess>

#include <gtest/gtest.h>

namespace tesselvoice::test {
namespace {

const QString kId = QStringLiteral("123-456-789");

std::shared_ptr<VoiceHomePageState> makeState()
{
    VoiceHomePageServices services;
    services.secureStore = std::make_shared<KeychainSecureStore>();
    return VoiceHomePageState::create(std::move(services));
}

bool runToSuccess(QProcess& process)
{
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start();
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

TEST(DeviceTokenRestart, TokenSurvivesARestartOfTheStore)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("TV_KEYRING_SCRIPT"))
        << "run this program through tests/support/with_keyring.sh";
    auto state = makeState();

    if (const QString expected = qEnvironmentVariable("TV_READ_BACK"); !expected.isEmpty()) {
        // The second run.
        EXPECT_EQ(runFlow(state->_readDeviceToken(kId)), expected);
        state->dispose();
        return;
    }

    runFlow(state->_saveDeviceToken(kId, QStringLiteral("dev-kept")));
    state->dispose();

    QProcess restart;
    restart.setProgram(QStringLiteral("bash"));
    restart.setArguments({qEnvironmentVariable("TV_KEYRING_SCRIPT"), QStringLiteral("--restart")});
    ASSERT_TRUE(runToSuccess(restart)) << "the keyring daemon did not restart";

    QProcess nextRun;
    nextRun.setProgram(QCoreApplication::applicationFilePath());
    nextRun.setArguments({QStringLiteral("--gtest_filter=DeviceTokenRestart.TokenSurvivesARestartOfTheStore")});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TV_READ_BACK"), QStringLiteral("dev-kept"));
    nextRun.setProcessEnvironment(environment);
    EXPECT_TRUE(runToSuccess(nextRun)) << "the next run did not read the token back";
}

} // namespace
} // namespace tesselvoice::test
