/*
 * Runs the host program as a child process and judges it from outside: by its exit code, by what
 * it prints and by the window it puts on a private X server. The start failures run offscreen to
 * their end, while the other tests start an Xvfb first, hand its display to the child through the
 * environment and poll with waitUntil, as window and output come in their own time. Tests that
 * need a module or Root.qml of their own fill a HostCopy before the program starts. Where a test
 * closes the window itself, it also requires exit code 0.
 */
#include "tests/host/x11_window.h"
#include "tests/host/xvfb.h"
#include "tests/support/flow.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <X11/X.h>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace tesselvoice::test;

namespace {

const QString kHost = QStringLiteral(TV_HOST_PROGRAM);

/// A copy of the host program in a folder of its own, with whatever data folder the test gives it.
struct HostCopy {
    // Must stay ahead of program: members are initialised in order of declaration, and program's
    // path is built from dir. The folder is deleted with the HostCopy, so the object has to
    // outlive the process started from it.
    QTemporaryDir dir;
    QString program = dir.filePath(QStringLiteral("tessel_voice"));
    HostCopy()
    {
        QFile::copy(kHost, program);
        // The data folder starts out empty, which already is the "missing" case: there is no
        // app.so to find.
        QDir(dir.path()).mkpath(QStringLiteral("data"));
    }
    QString dataFile(const QString& name) const { return dir.filePath(QStringLiteral("data/") + name); }
};

struct Outcome {
    // -1 stands for a program that crashed; a normal exit on this platform reports 0 to 255, so
    // the two cannot be confused.
    int exitCode = -1;
    QString stderrText;
};

// Blocks until the program ends, for at most 20 s. The environment is taken by value because the
// platform is set in it. A timeout is reported with EXPECT_TRUE, as an ASSERT cannot be used in a
// function that returns a value.
Outcome runToEnd(const QString& program, QProcessEnvironment env = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    process.start(program, {});
    EXPECT_TRUE(process.waitForFinished(20000));
    // The exit code means something only after a normal exit, so the status is asked first.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardError())};
}

QStringList reasonLines(const QString& text)
{
    // Qt's own platform notices (XDG_RUNTIME_DIR) are not ours; keep the program's lines.
    QStringList lines;
    for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts)) {
        // The prefix must open the line. For example, "tessel_voice: application module not found"
        // is kept, and a Qt notice that mentions the program further on is dropped.
        if (line.startsWith(QLatin1String("tessel_voice:")))
            lines << line;
    }
    return lines;
}

// One way to spoil the data folder and the words the program must then give. The name becomes part
// of the test's name, so it may hold only letters, digits and underscores and must be unique in
// the suite.
struct StartFailure {
    const char* name;
    std::function<void(const HostCopy&)> prepare;
    const char* reason;
};

class HostStartFailure : public testing::TestWithParam<StartFailure> {};

TEST_P(HostStartFailure, ExitsOneWithAOneLineReason)
{
    HostCopy host;
    // An ASSERT that fails inside prepare leaves only that lambda. The program is still started,
    // on a half-filled folder, so the first failure in the log is the one to read.
    GetParam().prepare(host);
    const Outcome outcome = runToEnd(host.program);
    EXPECT_EQ(outcome.exitCode, 1) << outcome.stderrText.toStdString();
    const QStringList lines = reasonLines(outcome.stderrText);
    // An ASSERT, since front() on an empty list is undefined. A second reason line fails here as
    // well: the user is to get exactly one.
    ASSERT_EQ(lines.size(), 1) << outcome.stderrText.toStdString();
    EXPECT_TRUE(lines.front().contains(QLatin1String(GetParam().reason))) << lines.front().toStdString();
}

// The first four cases each get one step further than the one before: no file, a file that is no
// library, a library without the entry, and an entry whose root does not build.
INSTANTIATE_TEST_SUITE_P(
    Modules, HostStartFailure,
    testing::Values(StartFailure{"missing", [](const HostCopy&) {}, "application module not found"},
                    StartFailure{"not_a_library",
                                 [](const HostCopy& h) {
                                     QFile f(h.dataFile(QStringLiteral("app.so")));
                                     ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                                     // The literal is split because a \x escape takes in every hex
                                     // digit that follows: in one piece, the E of ELF would become
                                     // part of the number. The file closes, and so is written out,
                                     // when the lambda returns, before the program starts.
                                     f.write("\x7f"
                                             "ELF but not really a library");
                                 },
                                 "application module cannot be loaded"},
                    StartFailure{"no_entry",
                                 [](const HostCopy& h) {
                                     ASSERT_TRUE(QFile::copy(QStringLiteral(TV_EMPTY_MODULE),
                                                             h.dataFile(QStringLiteral("app.so"))));
                                 },
                                 "application module lacks its registrant"},
                    StartFailure{"root_fails_to_build",
                                 [](const HostCopy& h) {
                                     ASSERT_TRUE(QFile::copy(QStringLiteral(TV_BROKEN_ROOT_MODULE),
                                                             h.dataFile(QStringLiteral("app.so"))));
                                     QDir(h.dir.path()).mkpath(QStringLiteral("data/engine_assets"));
                                     QFile root(h.dataFile(QStringLiteral("engine_assets/Root.qml")));
                                     ASSERT_TRUE(root.open(QIODevice::WriteOnly));
                                     // Two braces stay open, so the QML does not parse. The
                                     // QFile's destructor writes the text out before the program
                                     // is started.
                                     root.write("import QtQuick\nItem {\n    width: 10\n    Rectangle {\n");
                                 },
                                 "application module's root cannot be built"},
                    StartFailure{"builds_no_root",
                                 [](const HostCopy& h) {
                                     // Without Root.qml the module builds nothing at all.
                                     ASSERT_TRUE(QFile::copy(QStringLiteral(TV_BROKEN_ROOT_MODULE),
                                                             h.dataFile(QStringLiteral("app.so"))));
                                 },
                                 "application module built no root for its UI"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(HostProgram, ShowsTheWindowAfterItsFirstFrameAndExitsZeroOnClose)
{
    // Declared first so that it is destroyed last, after the X11Display and the QProcess that use
    // its display.
    Xvfb xvfb;
    ASSERT_FALSE(xvfb.display().isEmpty()) << "Xvfb did not start";
    X11Display x(xvfb.display());
    ASSERT_TRUE(x.isOpen());

    QProcess host;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), xvfb.display());
    // A scale factor inherited from the tester's session would change the 1280 x 720 pixels
    // expected below.
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("1"));
    // Under the sanitizers, the X11 platform's own libraries leave allocations behind in modules
    // unloaded at exit, which cannot be attributed; memory errors still abort the program.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    host.setProcessEnvironment(env);
    host.start(kHost, {});
    ASSERT_TRUE(host.waitForStarted());

    std::optional<unsigned long> window;
    // The assignment inside the predicate keeps the id that ended the wait, so *window holds a
    // value once this ASSERT has passed.
    ASSERT_TRUE(waitUntil([&] { return (window = x.findViewableWindow(QStringLiteral("Tessel Voice"))).has_value(); },
                          30s))
        << QString::fromUtf8(host.readAllStandardError()).toStdString();
    EXPECT_EQ(x.windowSize(*window), QSize(1280, 720));
    EXPECT_EQ(host.state(), QProcess::Running);
    // The home page is drawn: beside the centred content, the page background.
    std::optional<unsigned long> background;
    // The point lies 8 pixels from the left edge at half of the 720 pixel height. It is polled
    // because a window can be viewable before its content has reached the screen.
    EXPECT_TRUE(waitUntil([&] { return (background = x.pixel(*window, 8, 360)) == 0x070B14ul; }, 10s))
        << std::hex << background.value_or(0);

    x.requestClose(*window);
    ASSERT_TRUE(host.waitForFinished(15000));
    // Checked apart from the exit code, which has no meaning after a crash.
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host.exitCode(), 0) << QString::fromUtf8(host.readAllStandardError()).toStdString();
}

struct ScaleCase {
    const char* name;
    const char* scaleFactor;
    // Expected size in physical pixels without a window manager, on a 1920 x 1080 screen. At 1.5
    // the first size is 1280 x 1.5 = 1920 by 720 x 1.5 = 1080, an exact fit; at 2 it would be 2560
    // x 1440 and is cut to the screen.
    QSize windowSize;
};

class HostAtScale : public testing::TestWithParam<ScaleCase> {};

// The first size is 1280 x 720 logical pixels where the screen holds it, and the screen's free
// area where it does not: never partly off a 1920 x 1080 screen.
TEST_P(HostAtScale, OpensAtItsFirstSizeWithinTheScreen)
{
    Xvfb xvfb;
    ASSERT_FALSE(xvfb.display().isEmpty()) << "Xvfb did not start";
    X11Display x(xvfb.display());
    ASSERT_TRUE(x.isOpen());
    // The sizes in the cases are worked out for this screen, so another one would make the checks
    // below meaningless.
    ASSERT_EQ(x.screenSize(), QSize(1920, 1080));

    QProcess host;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), xvfb.display());
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::fromLatin1(GetParam().scaleFactor));
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    host.setProcessEnvironment(env);
    host.start(kHost, {});
    ASSERT_TRUE(host.waitForStarted());

    std::optional<unsigned long> window;
    ASSERT_TRUE(waitUntil([&] { return (window = x.findViewableWindow(QStringLiteral("Tessel Voice"))).has_value(); },
                          30s))
        << QString::fromUtf8(host.readAllStandardError()).toStdString();
    const QRect rect = x.windowRect(*window);
    EXPECT_EQ(rect.width(), GetParam().windowSize.width());
    EXPECT_EQ(rect.height(), GetParam().windowSize.height());
    // This checks the position too: a window of 1920 x 1080 passes only with its corner at 0,0.
    EXPECT_TRUE(QRect(QPoint(0, 0), x.screenSize()).contains(rect))
        << rect.x() << "," << rect.y() << " " << rect.width() << "x" << rect.height();

    x.requestClose(*window);
    ASSERT_TRUE(host.waitForFinished(15000));
    EXPECT_EQ(host.exitCode(), 0) << QString::fromUtf8(host.readAllStandardError()).toStdString();
}

// Under a window manager the frame comes on top of the first size: title bar and borders stay on
// the screen too, and the window keeps 1280 x 720 where that fits with them.
TEST_P(HostAtScale, KeepsItsFrameOnTheScreenUnderAWindowManager)
{
    Xvfb xvfb;
    ASSERT_FALSE(xvfb.display().isEmpty()) << "Xvfb did not start";
    X11Display x(xvfb.display());
    ASSERT_TRUE(x.isOpen());
    QProcess manager;
    QProcessEnvironment managerEnv = QProcessEnvironment::systemEnvironment();
    managerEnv.insert(QStringLiteral("DISPLAY"), xvfb.display());
    manager.setProcessEnvironment(managerEnv);
    manager.start(QStringLiteral("openbox"), {});
    ASSERT_TRUE(manager.waitForStarted()) << "openbox cannot be started (scripts/setup installs it)";
    // A started process need not have taken charge of the display yet. The host has to wait for
    // that, or its window could open without a manager to frame it.
    ASSERT_TRUE(waitUntil([&] { return x.windowManagerRunning(); }, 20s));

    QProcess host;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), xvfb.display());
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::fromLatin1(GetParam().scaleFactor));
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    host.setProcessEnvironment(env);
    host.start(kHost, {});
    ASSERT_TRUE(host.waitForStarted());

    std::optional<unsigned long> window;
    ASSERT_TRUE(waitUntil([&] { return (window = x.findViewableWindow(QStringLiteral("Tessel Voice"))).has_value(); },
                          30s))
        << QString::fromUtf8(host.readAllStandardError()).toStdString();
    const QRect screen(QPoint(0, 0), x.screenSize());
    QRect client;
    QRect outer;
    // The frame can arrive, and the window be moved or resized for it, after the window is first
    // seen. Each try reads everything afresh, so the message below shows the last state.
    const bool fits = waitUntil(
        [&] {
            const auto extents = x.frameExtents(*window);
            client = x.windowRect(*window);
            // The frame is added around the client area: a client of 1280 x 720 at 320,180 with
            // margins of 1 left, 20 top, 1 right and 1 bottom gives 1282 x 741 at 319,160.
            outer = extents ? client.marginsAdded(*extents) : QRect();
            // Margins that are all zero count as no frame yet; without this, an unframed window
            // would pass at once.
            return extents && !extents->isNull() && screen.contains(outer);
        },
        10s);
    EXPECT_TRUE(fits) << "frame " << outer.x() << "," << outer.y() << " " << outer.width() << "x" << outer.height();
    if (GetParam().windowSize == QSize(1280, 720)) {
        EXPECT_EQ(client.width(), 1280);
        EXPECT_EQ(client.height(), 720);
    } else {
        // Nearly the whole screen: only the frame is given up.
        EXPECT_GE(client.width(), screen.width() - 8);
        // With a 1920 x 1080 screen, the client may shrink to 1912 x 1020 to make room for the
        // frame, and no further.
        EXPECT_GE(client.height(), screen.height() - 60);
    }

    x.requestClose(*window);
    ASSERT_TRUE(host.waitForFinished(15000));
    EXPECT_EQ(host.exitCode(), 0) << QString::fromUtf8(host.readAllStandardError()).toStdString();
    // The manager goes last, so the host's window is still managed while it closes.
    manager.terminate();
    manager.waitForFinished(5000);
}

// The names spell 1.5 as 1_5 because a test name cannot hold a dot.
INSTANTIATE_TEST_SUITE_P(ScaleFactors, HostAtScale,
                         testing::Values(ScaleCase{"scale1", "1", {1280, 720}},
                                         ScaleCase{"scale1_5", "1.5", {1920, 1080}},
                                         ScaleCase{"scale2", "2", {1920, 1080}}),
                         [](const auto& p) { return std::string(p.param.name); });

struct SceneGraphCase {
    const char* name;
    // Set on top of the cleaned environment; empty for a user who chose nothing.
    std::vector<std::pair<const char*, const char*>> environment;
    // Kept as a number because Root.qml prints it as one: 1 is the software scene graph, 3 is
    // OpenGL.
    int graphicsApi; // QSGRendererInterface::GraphicsApi
};

class HostSceneGraph : public testing::TestWithParam<SceneGraphCase> {};

// The window draws with the software scene graph unless the user chose another backend or a
// graphics API, which Qt then follows.
TEST_P(HostSceneGraph, DrawsWithTheSoftwareSceneGraphUnlessTheUserChoseOne)
{
    Xvfb xvfb;
    ASSERT_FALSE(xvfb.display().isEmpty()) << "Xvfb did not start";
    HostCopy host;
    // The same module as in the failing cases: it is the Root.qml beside it that decides, and a
    // sound one gives a working window.
    ASSERT_TRUE(QFile::copy(QStringLiteral(TV_BROKEN_ROOT_MODULE), host.dataFile(QStringLiteral("app.so"))));
    QDir(host.dir.path()).mkpath(QStringLiteral("data/engine_assets"));
    QFile root(host.dataFile(QStringLiteral("engine_assets/Root.qml")));
    ASSERT_TRUE(root.open(QIODevice::WriteOnly));
    // The api property is Unknown until the scene graph is set up. The handler then prints one
    // line such as "graphics api 1", and the guard keeps an Unknown value from being taken for an
    // answer.
    root.write("import QtQuick\n"
               "Rectangle {\n"
               "    color: \"#070B14\"\n"
               "    readonly property int api: GraphicsInfo.api\n"
               "    onApiChanged: if (api !== GraphicsInfo.Unknown) console.log(\"graphics api \" + api)\n"
               "}\n");
    // root stays in scope while the program runs, so it has to be closed here for the buffered
    // text to be on disk in time.
    root.close();

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The tester's own choice of backend would otherwise decide the by_default case. This has to
    // come before the case's variables are inserted, or it would remove those too.
    for (const char* name : {"QT_QUICK_BACKEND", "QSG_RHI_BACKEND"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), xvfb.display());
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    for (const auto& [name, value] : GetParam().environment)
        env.insert(QString::fromLatin1(name), QString::fromLatin1(value));
    program.setProcessEnvironment(env);
    // QML's console.log goes to standard error, while readAll reads the standard output channel;
    // merging lets one buffer see both.
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(host.program, {});
    ASSERT_TRUE(program.waitForStarted());
    QByteArray output;
    const QByteArray expected = "graphics api " + QByteArray::number(GetParam().graphicsApi);
    // Waits for a report of whichever API, not just the expected one, so a wrong backend fails at
    // once and shows its number instead of running into the timeout.
    const bool reported = waitUntil(
        [&] {
            output += program.readAll();
            return output.contains("graphics api ");
        },
        30s);
    // Killed ahead of the checks, so that a failed ASSERT does not leave it running. How it exits
    // is not looked at here.
    program.kill();
    program.waitForFinished(10000);
    ASSERT_TRUE(reported) << output.toStdString();
    EXPECT_TRUE(output.contains(expected)) << output.toStdString();
}

// Asking for "rhi" or for a graphics API must lead away from the software default, to 3; asking
// for "software" by name gives the same 1 as no choice.
INSTANTIATE_TEST_SUITE_P(
    Backends, HostSceneGraph,
    testing::Values(SceneGraphCase{"by_default", {}, 1},
                    SceneGraphCase{"rhi_backend_opengl", {{"QSG_RHI_BACKEND", "opengl"}}, 3},
                    SceneGraphCase{"quick_backend_rhi", {{"QT_QUICK_BACKEND", "rhi"}}, 3},
                    SceneGraphCase{"quick_backend_software", {{"QT_QUICK_BACKEND", "software"}}, 1}),
    [](const auto& p) { return std::string(p.param.name); });

// The module registers G without modifiers, as the program's default binding. Typed into a text
// field of the program's own window, it is a letter there; only while another program has the
// keyboard is it the system-wide hotkey.
TEST(HostProgram, ServesTheSystemWideHotkeyWhileAnotherWindowHasTheKeyboard)
{
    Xvfb xvfb;
    ASSERT_FALSE(xvfb.display().isEmpty()) << "Xvfb did not start";
    X11Display x(xvfb.display());
    ASSERT_TRUE(x.isOpen());
    HostCopy copy;
    ASSERT_TRUE(QFile::copy(QStringLiteral(TV_HOTKEY_PROBE_MODULE), copy.dataFile(QStringLiteral("app.so"))));
    QDir(copy.dir.path()).mkpath(QStringLiteral("data/engine_assets"));
    QFile root(copy.dataFile(QStringLiteral("engine_assets/Root.qml")));
    ASSERT_TRUE(root.open(QIODevice::WriteOnly));
    // The field logs its whole text at each change, not the letter added: "w" followed by "r"
    // prints "typed w" and then "typed wr".
    root.write("import QtQuick\n"
               "Rectangle {\n"
               "    color: \"#202020\"\n"
               "    TextInput { anchors.fill: parent; focus: true; onTextChanged: console.log(\"typed \" + text) }\n"
               "}\n");
    root.close();

    QProcess host;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), xvfb.display());
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    host.setProcessEnvironment(env);
    host.start(copy.program, {});
    ASSERT_TRUE(host.waitForStarted());
    QByteArray out;
    QByteArray err;
    // Waits up to 50 ms for standard output, then takes what both channels hold. They are kept
    // apart: the module's lines come on standard output, the field's log on standard error.
    const auto read = [&] {
        host.waitForReadyRead(50);
        out += host.readAllStandardOutput();
        err += host.readAllStandardError();
    };
    // Searches all output since the start, so an earlier line satisfies it too. It can show that
    // something has happened, but not that it happened again.
    const auto said = [&](const QByteArray& line) {
        return waitUntil(
            [&] {
                read();
                return out.contains(line);
            },
            30s);
    };
    // Expects the field's full text. The line break makes the match exact: "typed w" is not found
    // in "typed wr".
    const auto typed = [&](const QByteArray& text) {
        return waitUntil(
            [&] {
                read();
                return err.contains("typed " + text + '\n');
            },
            30s);
    };
    // Uses the host's environment so that the keys go to the same display. False if xdotool cannot
    // be started, hangs or reports an error.
    const auto keys = [&](const QStringList& arguments) {
        QProcess xdotool;
        xdotool.setProcessEnvironment(env);
        xdotool.start(QStringLiteral("xdotool"), arguments);
        return xdotool.waitForFinished(15000) && xdotool.exitCode() == 0;
    };

    // No key is sent before the module's registration has succeeded; earlier, a g in the field
    // would prove nothing about the hotkey.
    ASSERT_TRUE(said("register: success")) << out.toStdString() << err.toStdString();
    std::optional<unsigned long> window;
    ASSERT_TRUE(waitUntil([&] { return (window = x.findViewableWindow(QStringLiteral("Tessel Voice"))).has_value(); },
                          30s));
    // No window manager runs on this server, so the test hands out the focus itself.
    ASSERT_TRUE(x.focus(*window));

    // The program's window has the keyboard: every g is typed into the field. (Once a first letter
    // has reached the field, the program has heard of the focus; the X server gives it the focus
    // change before that key.)
    ASSERT_TRUE(keys({QStringLiteral("type"), QStringLiteral("w")}));
    ASSERT_TRUE(typed("w")) << err.toStdString();
    // The word has a g in it on purpose: if the host still held the key, the field would end as
    // "wron1".
    ASSERT_TRUE(keys({QStringLiteral("type"), QStringLiteral("rong1")}));
    EXPECT_TRUE(typed("wrong1")) << err.toStdString();
    // X refuses a grab of a key and modifiers that another client already holds, so success from
    // the test's own connection shows that the host has let go of plain G.
    EXPECT_TRUE(x.canGrabKey('g', 0)) << "no grab while the program's window is active";

    // Another program has the keyboard: G is the hotkey again, for as long as it keeps it. (The
    // grab comes back once the program hears of the change; presses before that are the other
    // window's.)
    const unsigned long other = x.openWindow(QStringLiteral("Grimwold"));
    ASSERT_TRUE(x.focus(other));
    // The key is pressed anew on each try, so the number of hotkey calls is not fixed and later
    // checks must not count on one. A failed xdotool run merely costs a try.
    EXPECT_TRUE(waitUntil(
        [&] {
            keys({QStringLiteral("key"), QStringLiteral("g")});
            read();
            return out.contains("call hotkeyPressed");
        },
        30s))
        << out.toStdString();
    EXPECT_FALSE(x.canGrabKey('g', 0)) << "the host holds G again";

    // Back in the program's window, G is a letter again.
    ASSERT_TRUE(x.focus(*window));
    // The dash plays the part the w had before: it is not the hotkey, and once it shows in the
    // field the host knows it has the focus back. A g sent straight away could still meet the old
    // grab.
    ASSERT_TRUE(keys({QStringLiteral("type"), QStringLiteral("-")}));
    ASSERT_TRUE(typed("wrong1-")) << err.toStdString();
    ASSERT_TRUE(keys({QStringLiteral("type"), QStringLiteral("g")}));
    EXPECT_TRUE(typed("wrong1-g")) << err.toStdString();
    // Calls from the previous step remain in out, so the check compares counts: one more read must
    // not bring another hotkeyPressed.
    const qsizetype presses = out.count("call hotkeyPressed");
    read();
    EXPECT_EQ(out.count("call hotkeyPressed"), presses);

    x.requestClose(*window);
    ASSERT_TRUE(host.waitForFinished(15000));
    EXPECT_EQ(host.exitCode(), 0) << err.toStdString();
}

} // namespace
