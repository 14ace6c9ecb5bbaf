// A settings write onto a full file system (a small tmpfs of the test's own,
// tests/support/with_small_fs.sh): the flow reports the failure, the old file keeps its content
// and no temporary file is left beside it.

#include "app/connection/voice_home_page_state.h"
#include "app/hotkeys/key_table.h"
#include "app/platform/failure.h"
#include "tests/support/flow.h"
#include "tests/support/qt_printers.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace tesselvoice::test {
namespace {

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(SettingsOnAFullDisk, AFailedWriteKeepsTheOldFileAndTheFlag)
{
    const QString root = qEnvironmentVariable("TV_SMALL_FS");
    ASSERT_FALSE(root.isEmpty()) << "run this program through tests/support/with_small_fs.sh";
    VoiceHomePageServices services;
    services.settingsLocation.appData = root;
    auto state = VoiceHomePageState::create(std::move(services));
    const QString path = root + QStringLiteral("/TesselVoice/settings.json");

    state->identityController().setText(QStringLiteral("123-456-789"));
    runFlow(state->_toggleRememberIdentity());
    ASSERT_TRUE(state->rememberIdentity());
    const QByteArray before = contentOf(path);
    ASSERT_EQ(before, R"({"tesselvoice.saved_identity":"123-456-789"})");

    // Fill every block that is left.
    QFile filler(root + QStringLiteral("/filler"));
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
    const QByteArray block(4096, 'x');
    while (filler.write(block) == block.size() && filler.flush()) {
    }
    filler.close();

    try {
        runFlow(state->_toggleRememberIdentity());
        ADD_FAILURE() << "a write onto a full disk must fail";
    } catch (const Failure& e) {
        EXPECT_FALSE(e.text().isEmpty());
    }
    EXPECT_TRUE(state->rememberIdentity()) << "the flag keeps its value";
    EXPECT_EQ(contentOf(path), before);

    EXPECT_THROW(runFlow(state->_saveHotKey(HotKeyBinding::onPhysicalKey(usage::kKeyH, QStringList{"control"}))),
                 Failure);
    EXPECT_EQ(contentOf(path), before);
    EXPECT_EQ(QDir(root + QStringLiteral("/TesselVoice")).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("settings.json")});
    state->dispose();
}

} // namespace
} // namespace tesselvoice::test
