// The tessel_voice program itself in a Wayland session (WAYLAND_DISPLAY names one; Qt runs
// offscreen): the module's "register" is bound through the real portal frontend with the test's
// desktop behind it, and the desktop's press reaches the module as "hotkeyPressed".
#include "tests/host/portal_world.h"
#include "tests/support/flow.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tesselvoice::test;
using namespace std::chrono_literals;

TEST(HostProgramOnThePortal, TheModulesHotkeyIsBoundThroughThePortalAndItsPressesReachTheModule)
{
    PortalWorld world;
    ASSERT_TRUE(world.startDesktop());
    ASSERT_TRUE(world.startFrontend());

    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("tessel_voice"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(TV_HOST_PROGRAM), program));
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("data/engine_assets")));
    ASSERT_TRUE(QFile::copy(QStringLiteral(TV_HOTKEY_PROBE_MODULE), dir.filePath(QStringLiteral("data/app.so"))));
    QFile root(dir.filePath(QStringLiteral("data/engine_assets/Root.qml")));
    ASSERT_TRUE(root.open(QIODevice::WriteOnly));
    root.write("import QtQuick\nRectangle { color: \"#202020\" }\n");
    root.close();

    QProcess host;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Killed at the end, as the window cannot be closed here: its leaks are not this test's.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    host.setProcessEnvironment(env);
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    host.start(program, {});
    ASSERT_TRUE(host.waitForStarted());
    QByteArray out;
    const auto said = [&](const QByteArray& line) {
        return waitUntil(
            [&] {
                host.waitForReadyRead(50);
                out += host.readAllStandardOutput();
                return out.contains(line + '\n');
            },
            30s);
    };

    EXPECT_TRUE(said("register: success")) << out.toStdString();
    const QStringList binds = world.logged(QStringLiteral("BindShortcuts"));
    ASSERT_EQ(binds.size(), 1);
    EXPECT_TRUE(binds.front().endsWith(u" microphone|Bật/tắt microphone|g")) << binds.front().toStdString();
    EXPECT_EQ(world.press(), 1U);
    EXPECT_TRUE(said("call hotkeyPressed")) << out.toStdString();

    host.kill();
    host.waitForFinished(10000);
}
