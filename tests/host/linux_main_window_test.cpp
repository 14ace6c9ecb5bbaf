// The Linux host's main window in this process, over a small module that shows a rectangle.
#include "host/linux/main_window.h"

#include "tests/support/event_counter.h"
#include "tests/support/flow.h"

#include <QDir>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tesselvoice::host {

// The program registers its plug-ins here; this window needs none of them.
void registerNativePlugins(engine::ViewController&) {}

namespace {

TEST(LinuxMainWindow, AChangeOfTheApplicationFontReachesTheViewOnce)
{
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    ASSERT_TRUE(QFile::copy(QStringLiteral(TV_HOTKEY_PROBE_MODULE), data.filePath(QStringLiteral("app.so"))));
    QDir(data.path()).mkpath(QStringLiteral("engine_assets"));
    QFile root(data.filePath(QStringLiteral("engine_assets/Root.qml")));
    ASSERT_TRUE(root.open(QIODevice::WriteOnly));
    root.write("import QtQuick\nRectangle { color: \"#202020\" }\n");
    root.close();

    MainWindow window(engine::EngineProject::fromDataFolder(data.path()), QStringLiteral("Tessel Voice"),
                      QSize(640, 360));
    bool shown = false;
    QObject::connect(&window, &MainWindow::shown, [&] { shown = true; });
    ASSERT_TRUE(window.open()) << window.errorString().toStdString();
    ASSERT_TRUE(test::waitUntil([&] { return shown; }));

    test::EventCounter counter(QEvent::ApplicationFontChange);
    window.controller()->view()->installEventFilter(&counter);
    const QFont before = QGuiApplication::font();
    QFont larger = before;
    larger.setPointSize(before.pointSize() + 2);
    QGuiApplication::setFont(larger);
    test::drainEvents(std::chrono::milliseconds(500));
    QGuiApplication::setFont(before);
    // One change, one event at the view: the window must not answer it with another one.
    EXPECT_EQ(counter.count, 1);
}

} // namespace
} // namespace tesselvoice::host
