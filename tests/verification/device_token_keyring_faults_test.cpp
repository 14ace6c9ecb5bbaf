// The secure store when gnome-keyring (in a private D-Bus session, tests/support/with_keyring.sh)
// misbehaves: a locked "login" collection whose unlock prompt the player dismisses, a daemon
// killed while its prompt is open, and a daemon stopped so that it never answers. Every call
// ends, what is stored stays stored, and the next call after each works.
#include "app/platform/failure.h"
#include "plugins/secure_storage/keychain_secure_store.h"
#include "tests/support/flow.h"
#include "tests/support/keyring_prompter.h"
#include "tests/support/qt_printers.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>

namespace tesselvoice::test {
namespace {

const QString kKey = QStringLiteral("tesselvoice.device_token.123-456-789");

/// Short enough for a test, long enough for a daemon that is there to answer on a busy machine.
KeychainSecureStore::Timing testTiming()
{
    return {.quiet = 500ms, .ping = 2s, .longest = 60s};
}

bool runScript(const QString& option)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QStringLiteral("bash"), {qEnvironmentVariable("TV_KEYRING_SCRIPT"), option});
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

/// How a call ended: the error's kind and text, or "ok".
template <class T>
std::pair<std::string, QString> ending(QCoro::Task<T> task)
{
    try {
        runFlow(std::move(task), 20s);
        return {"ok", {}};
    } catch (const SecureStoreNotUnlocked& e) {
        return {"not unlocked", e.text()};
    } catch (const ServiceError& e) {
        return {"service error", e.text()};
    } catch (const FlowTimedOut&) {
        return {"never ended", {}};
    } catch (const std::exception& e) {
        return {"other", errorText(e)};
    }
}

class KeyringFaultsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("TV_KEYRING_SCRIPT"))
            << "run this program through tests/support/with_keyring.sh";
        if (!keyring::daemonPid()) {
            ASSERT_TRUE(runScript(QStringLiteral("--start")));
        }
        if (keyring::locked().value_or(false)) {
            ASSERT_TRUE(keyring::unlock());
        }
        runFlow(store->write(kKey, stored));
    }

    void TearDown() override
    {
        if (const auto pid = keyring::daemonPid())
            ::kill(static_cast<pid_t>(*pid), SIGCONT);
    }

    /// After each fault: the stored token is there for the next call, and writing works again.
    void expectStoreWorks()
    {
        EXPECT_EQ(runFlow(store->read(kKey), 20s), stored);
        stored += u'+';
        runFlow(store->write(kKey, stored), 20s);
        EXPECT_EQ(runFlow(store->read(kKey), 20s), stored);
    }

    QString stored = QStringLiteral("dev-1");

    std::shared_ptr<KeychainSecureStore> store =
        std::make_shared<KeychainSecureStore>(QStringLiteral("Tessel Voice"), testTiming());
};

TEST_F(KeyringFaultsTest, ADismissedUnlockPromptIsNotUnlockedAndLosesNothing)
{
    KeyringPrompter prompter(KeyringPrompter::Answer::Dismiss);
    ASSERT_TRUE(prompter.registered());
    ASSERT_TRUE(keyring::lock());

    using Ending = std::pair<std::string, QString>;
    const Ending notUnlocked{"not unlocked", QStringLiteral("Kho bảo mật chưa được mở khóa")};
    EXPECT_EQ(ending(store->read(kKey)), notUnlocked);
    EXPECT_EQ(ending(store->write(kKey, QStringLiteral("dev-new"))), notUnlocked);
    EXPECT_EQ(ending(store->remove(kKey)), notUnlocked);
    EXPECT_GE(prompter.prompts(), 2) << "the read and the write asked the player (a removal does not ask)";
    EXPECT_EQ(keyring::locked(), true);

    ASSERT_TRUE(keyring::unlock());
    expectStoreWorks();
}

TEST_F(KeyringFaultsTest, ADaemonKilledWithItsPromptOpenEndsTheCallAndTheNextOneWorks)
{
    KeyringPrompter prompter(KeyringPrompter::Answer::Hold);
    ASSERT_TRUE(prompter.registered());
    ASSERT_TRUE(keyring::lock());

    auto reading = store->read(kKey);
    // A call behind it waits its turn, and goes on once the first one ended.
    auto writing = store->write(kKey, QStringLiteral("dev-new"));
    ASSERT_TRUE(waitUntil([&] { return prompter.prompts() == 1; }));
    const auto pid = keyring::daemonPid();
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
    // The write starts the daemon again (D-Bus activation), with its keyring locked: that
    // prompt the player dismisses.
    prompter.setAnswer(KeyringPrompter::Answer::Dismiss);

    EXPECT_EQ(ending(std::move(reading)),
              std::make_pair(std::string("service error"), QStringLiteral("Kho bảo mật đã dừng trước khi trả lời")));
    EXPECT_EQ(ending(std::move(writing)).first, "not unlocked");

    // Unlocked, with the token it had on disk.
    if (keyring::daemonPid()) {
        ASSERT_TRUE(keyring::unlock());
    } else {
        ASSERT_TRUE(runScript(QStringLiteral("--start")));
    }
    expectStoreWorks();

    // And a daemon replaced between two calls.
    ASSERT_TRUE(runScript(QStringLiteral("--restart")));
    expectStoreWorks();
}

TEST_F(KeyringFaultsTest, ADaemonThatNeverAnswersFailsTheCallAndTheNextOneWorksOnceItDoes)
{
    const auto pid = keyring::daemonPid();
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGSTOP), 0);

    // The second call waits behind the first and then fails the same way. (A write or a removal
    // given up on here could still take effect once the daemon runs again: its message is sent.)
    auto first = store->read(kKey);
    auto second = store->read(kKey);
    const auto unanswered = std::make_pair(std::string("service error"), QStringLiteral("Kho bảo mật không trả lời"));
    EXPECT_EQ(ending(std::move(first)), unanswered);
    EXPECT_EQ(ending(std::move(second)), unanswered);

    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGCONT), 0);
    expectStoreWorks();
}

} // namespace
} // namespace tesselvoice::test
