// The real program over a settings file that is a FIFO nobody writes into: it starts, shows its
// window and, once the window is closed, ends by itself with exit code 0.
#include "tests/host/x11_window.h"
#include "tests/host/xvfb.h"
#include "tests/support/flow.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tesselvoice::test {
namespace {

TEST(SettingsFifo, TheProgramEndsWhenItsWindowCloses)
{
    QTemporaryDir appData;
    ASSERT_TRUE(QDir(appData.path()).mkpath(QStringLiteral("TesselVoice")));
    const QString fifo = appData.filePath(QStringLiteral("TesselVoice/settings.json"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    Xvfb xvfb;
    ASSERT_FALSE(xvfb.display().isEmpty()) << "Xvfb did not start";
    X11Display x(xvfb.display());
    ASSERT_TRUE(x.isOpen());

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("APPDATA"), appData.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), xvfb.display());
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("1"));
    // As in the host's own tests: the X11 platform's libraries leave allocations in modules
    // unloaded at exit; memory errors still abort the program.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(TV_HOST_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted());

    std::optional<unsigned long> window;
    ASSERT_TRUE(waitUntil([&] { return (window = x.findViewableWindow(QStringLiteral("Tessel Voice"))).has_value(); },
                          30s))
        << QString::fromUtf8(program.readAllStandardError()).toStdString();
    // Both start-up reads of the file have had their chance to start.
    drainEvents(1500ms);

    x.requestClose(*window);
    const bool ended = program.waitForFinished(30000);
    if (!ended) {
        program.kill();
        program.waitForFinished();
    }
    ASSERT_TRUE(ended) << "the program did not end after its window closed";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << QString::fromUtf8(program.readAllStandardError()).toStdString();
    // The FIFO is still a FIFO: the program only looked at it.
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(fifo).constData(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

} // namespace
} // namespace tesselvoice::test
