// The Windows host, cross-built against the stand-in engine, run under wine on a private X server.
// The test module inside it sends channel calls encoded with the engine's own codec and prints
// what comes back; a second program stands for the game, holds hotkeys and takes the focus.
#include "engine/standard_codec.h"
#include "tests/host/wine_session.h"
#include "tests/host/xvfb.h"
#include "tests/support/qt_printers.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace tesselvoice::test;
namespace engine = tesselvoice::engine;

namespace {

// The build folder, fixed when the test is compiled. The host program, its modules and the game
// program come from here.
const QString kBuild = QStringLiteral(TV_WIN32_STANDIN_DIR);
const QString kChannel = QStringLiteral("tesselvoice/windows_hotkey");

// The bits that the module's probe hands to RegisterHotKey, equal to its MOD_ALT, MOD_CONTROL and
// MOD_SHIFT. They are added together by or: control with shift is 0x6.
constexpr unsigned kModAlt = 0x1;
constexpr unsigned kModControl = 0x2;
constexpr unsigned kModShift = 0x4;

/// The X server and wine prefix every test of this program shares.
class WineWorld : public testing::Environment {
public:
    // The prefix is made on the X server's display, so the server comes first. Without a display
    // the prefix stays null, and the fixture's SetUp turns that into a failure of each test.
    void SetUp() override
    {
        xvfb = std::make_unique<Xvfb>();
        if (xvfb->display().isEmpty())
            return;
        prefix = std::make_unique<WinePrefix>(xvfb->display());
    }
    void TearDown() override
    {
        // Reverse order of SetUp: the prefix was made for the display and goes before the server
        // that provides it.
        prefix.reset();
        xvfb.reset();
    }
    // Static, so that the fixtures and helpers reach them without the environment object. Both are
    // null until SetUp has run.
    static inline std::unique_ptr<Xvfb> xvfb;
    static inline std::unique_ptr<WinePrefix> prefix;
};

// Registered while the program's globals are set up, before the tests run. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto* const kWorld = testing::AddGlobalTestEnvironment(new WineWorld);

/// A copy of the host program with a data folder, started from another folder than its own.
class HostRun {
public:
    // Which built module is put in place as the host's data/app.so. None leaves the data folder
    // empty.
    enum class Module { TestModule, NoEntry, Rootless, None };

    // Each run gets its own temporary folder, so two hosts can run side by side with different
    // modules. The working folder is "elsewhere", so a host that looked for its data there instead
    // of beside its program would find nothing.
    explicit HostRun(Module module = Module::TestModule, const QStringList& arguments = {})
    {
        QDir root(m_dir.path());
        root.mkpath(QStringLiteral("program/data"));
        root.mkpath(QStringLiteral("elsewhere"));
        QFile::copy(kBuild + QStringLiteral("/tessel_voice.exe"),
                    m_dir.filePath(QStringLiteral("program/tessel_voice.exe")));
        // Whichever module is chosen is copied under the one name app.so; the host cannot tell the
        // cases apart by file name.
        const QString module_ = module == Module::TestModule ? QStringLiteral("/app.so")
                                : module == Module::NoEntry  ? QStringLiteral("/no_entry.so")
                                : module == Module::Rootless ? QStringLiteral("/rootless.so")
                                                             : QString();
        if (!module_.isEmpty())
            QFile::copy(kBuild + module_, m_dir.filePath(QStringLiteral("program/data/app.so")));
        // The shared prefix is used without a check. A HostRun may therefore be made only in a
        // test whose fixture has already asserted that the prefix is ready.
        program = std::make_unique<WineProgram>(*WineWorld::prefix,
                                                m_dir.filePath(QStringLiteral("program/tessel_voice.exe")), arguments,
                                                m_dir.filePath(QStringLiteral("elsewhere")));
    }

    /// One call on the hotkey channel, answered as the engine's codec reads the answer.
    engine::MethodResult call(const QString& method, const engine::EncodableValue& arguments = {})
    {
        // Numbers the calls of this run from 1, so that an answer is matched to its own call. The
        // blank after the number in the awaited prefix keeps "reply 1 " from matching "reply 10 ".
        const QString token = QString::number(++m_calls);
        const QByteArray bytes = engine::StandardMethodCodec::encodeMethodCall({method, arguments});
        program->send(QStringLiteral("send %1 %2 %3").arg(token, kChannel, QString::fromLatin1(bytes.toHex())));
        const QString line = program->take(QStringLiteral("reply %1 ").arg(token));
        if (line.isEmpty()) {
            // An ASSERT cannot be used in a function that returns a value, so the failure is
            // recorded and an error answer returned. Neither isSuccess nor a check for one of the
            // host's own errors accepts "no_answer".
            ADD_FAILURE() << "no answer to " << method.toStdString() << "\n" << program->diagnostics().toStdString();
            return engine::MethodResult::error(QStringLiteral("no_answer"), {});
        }
        // Everything from the third word on: "reply 3 0000" gives "0000". The module writes an
        // empty answer as "-", which is turned back into no bytes here.
        const QString hex = line.section(u' ', 2);
        return engine::StandardMethodCodec::decodeResult(hex == u"-" ? QByteArray()
                                                                     : QByteArray::fromHex(hex.toLatin1()));
    }

    /// Whether a combination is free for someone else to register, asked inside the process.
    QString probe(unsigned modifiers, unsigned key)
    {
        // The answer is "probe held" or "probe free", and the second word is returned. It does not
        // tell who holds the combination, so a test has to know that nobody else does.
        program->send(QStringLiteral("probe %1 %2").arg(modifiers).arg(key));
        return program->take(QStringLiteral("probe ")).section(u' ', 1);
    }

    /// Whether the host comes to hold a combination within a few seconds. The host lets Windows
    /// have it only while its own window is not active, and hears of a change of activation in
    /// its own time.
    bool comesToHold(unsigned modifiers, unsigned key)
    {
        // At most 100 probes with a pause of 100 ms after each failed one, about ten seconds of
        // waiting at worst. The first "held" ends it.
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (probe(modifiers, key) == u"held")
                return true;
            QThread::msleep(100);
        }
        return false;
    }

    /// Waits until the window is on screen (showing it makes it the active window).
    bool waitUntilShown()
    {
        // Polls the module for its window line with the same limit as comesToHold. The window
        // appears some time after "module: ready", so that line alone is not enough for tests that
        // need it on screen.
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (command(QStringLiteral("window"), QStringLiteral("window ")).startsWith(u"window visible=1"))
                return true;
            QThread::msleep(100);
        }
        return false;
    }

    /// Runs a command and returns its line: everything the host did before is in the transcript.
    QString command(const QString& line, const QString& answerPrefix)
    {
        // The prefix has to be one that the command prints. Commands run one after the other on
        // the host's main thread, so this also serves as a round trip that lets earlier ones
        // finish.
        program->send(line);
        return program->take(answerPrefix);
    }

    std::unique_ptr<WineProgram> program;

private:
    QTemporaryDir m_dir;
    int m_calls = 0;
};

// Acts on the private X server rather than on the display of whoever runs the tests. False covers
// a tool that is not installed, one that takes longer than 15 seconds and one that exits with an
// error, such as a search that finds no window.
bool xdotool(const QStringList& arguments)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), WineWorld::xvfb->display());
    process.setProcessEnvironment(env);
    process.start(QStringLiteral("xdotool"), arguments);
    return process.waitForFinished(15000) && process.exitCode() == 0;
}

/// The game: another program with a visible window.
class Game {
public:
    // Waits for the game's own word that it is ready before a test uses it. A constructor allows
    // no ASSERT, so a failure is recorded and the test goes on to its next check.
    Game() : m_program(*WineWorld::prefix, kBuild + QStringLiteral("/game_window.exe"), {}, kBuild)
    {
        EXPECT_FALSE(m_program.take(QStringLiteral("game: ready")).isEmpty()) << m_program.diagnostics().toStdString();
    }
    // Waits for the game to end, up to ten seconds, so that its hotkeys and its hold on the
    // keyboard do not reach into the next test.
    ~Game()
    {
        m_program.send(QStringLiteral("quit"));
        m_program.waitForExit(10s);
    }
    // False when Windows refuses the combination. Tests use that both ways: to take a hotkey away
    // from the host, and to show from another process that the host has it.
    bool hold(unsigned modifiers, unsigned key)
    {
        m_program.send(QStringLiteral("hold %1 %2").arg(modifiers).arg(key));
        return m_program.take(QStringLiteral("held ")) == u"held 1";
    }
    // Waits for the confirmation, so that a registration tried right afterwards cannot overtake
    // the release.
    void release()
    {
        m_program.send(QStringLiteral("release"));
        m_program.take(QStringLiteral("released"));
    }
    /// Gives the game the keyboard, as far as both wine and the X server are concerned.
    bool focus()
    {
        // Two steps, since wine and the X server each keep a focus of their own. The first makes
        // the window active for Windows programs; the second decides where the keys sent by
        // xdotool go.
        m_program.send(QStringLiteral("focus"));
        if (m_program.take(QStringLiteral("focused ")) != u"focused 1")
            return false;
        // The anchors make the search match the whole title, and --sync waits until the window
        // really has the focus.
        return xdotool({QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("^Grimwold$"),
                        QStringLiteral("windowfocus"), QStringLiteral("--sync")});
    }
    WineProgram& program() { return m_program; }

private:
    WineProgram m_program;
};

// Both keys are present in the map, even when the modifiers are a default value. The host takes
// that for a hotkey without modifiers, whereas a map that lacks the key is refused.
engine::EncodableValue registerArguments(engine::EncodableValue keyCode, engine::EncodableValue modifiers)
{
    return engine::EncodableMap{{QStringLiteral("keyCode"), std::move(keyCode)},
                                {QStringLiteral("modifiers"), std::move(modifiers)}};
}

// Success has to carry a null value; a success with any other value fails the check. The message
// shows what came instead.
testing::AssertionResult isSuccess(const engine::MethodResult& result)
{
    if (result.kind == engine::MethodResult::Kind::Success && result.value.isNull())
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "answer kind " << static_cast<int>(result.kind) << " "
                                       << result.errorCode.toStdString() << " " << result.errorMessage.toStdString();
}

// Kind, code, message and the absence of details all have to match exactly, since the application
// sees each of them.
testing::AssertionResult isError(const engine::MethodResult& result, const char* code, const char* message)
{
    if (result.kind == engine::MethodResult::Kind::Error && result.errorCode == QLatin1String(code) &&
        result.errorMessage == QLatin1String(message) && result.errorDetails.isNull())
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "answer kind " << static_cast<int>(result.kind) << " \""
                                       << result.errorCode.toStdString() << "\" \"" << result.errorMessage.toStdString()
                                       << "\"";
}

class Win32Host : public testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use the shared
    // server and prefix without checks.
    void SetUp() override
    {
        ASSERT_TRUE(WineWorld::xvfb && !WineWorld::xvfb->display().isEmpty()) << "Xvfb did not start";
        ASSERT_TRUE(WineWorld::prefix && WineWorld::prefix->ready()) << WineWorld::prefix->error().toStdString();
    }
};

/// Index of the first transcript line that starts with `prefix`; -1 when there is none.
qsizetype lineIndex(const QStringList& lines, const QString& prefix)
{
    // Only the first match counts. The -1 for "none" is below each real index, so a test that a
    // later line is greater proves nothing about an earlier one that is missing; the tests check
    // the earlier index against 0 as well.
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].startsWith(prefix))
            return i;
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------

struct DpiCase {
    // Pixels per inch that the wine prefix reports to the host. The remaining fields are the
    // rectangle expected for it, in real pixels.
    int dpi;
    // Both the left and the top edge: 10 scaled by dpi / 96 with the fraction dropped. At 120 that
    // is 12.5, so 12; at 144 it is 15.
    int origin;
    // Outer size, frame included: 1280 x 720 scaled, then cut at the screen's edge. At 120 it is
    // 1600 x 900; at 144 it would be 1920 x 1080, but from 15 on only 1905 x 1065 are left.
    int width;
    int height;
};

class Win32HostAtDpi : public Win32Host, public testing::WithParamInterface<DpiCase> {};

TEST_P(Win32HostAtDpi, OpensHiddenAtTheScaledRectangleAndShowsWithTheFirstFrame)
{
    const DpiCase expected = GetParam();
    // Has to be set before the host starts, because the expected rectangle is the one it opens
    // with.
    ASSERT_TRUE(WineWorld::prefix->setLogPixels(expected.dpi));
    HostRun run;
    ASSERT_FALSE(run.program->take(QStringLiteral("module: ready")).isEmpty())
        << run.program->diagnostics().toStdString();
    // Both lines are fetched before the setting is put back, so that they describe the host at the
    // DPI under test.
    const QString window = run.command(QStringLiteral("window"), QStringLiteral("window "));
    const QString screen = run.command(QStringLiteral("screen"), QStringLiteral("screen "));
    // The prefix is shared by all tests, so 96 is restored before the assertions on what was
    // measured can end this one.
    ASSERT_TRUE(WineWorld::prefix->setLogPixels(96));
    // The rectangles below are those of a 1920 x 1080 screen whose whole area is free.
    ASSERT_EQ(screen, QStringLiteral("screen 1920x1080 work=0,0,1920,1080"));

    // The groups in order: 1 visible, 2 to 5 the outer edges, 6 and 7 the client size, 8 to 11 the
    // view's edges, 12 focus, 13 class, 14 title. A client origin other than 0,0 does not match at
    // all.
    const QRegularExpressionMatch fields =
        QRegularExpression(QStringLiteral("^window visible=(\\d) rect=(-?\\d+),(-?\\d+),(-?\\d+),(-?\\d+) "
                                          "client=0,0,(\\d+),(\\d+) view=(\\d+),(\\d+),(\\d+),(\\d+) focus=(\\d) "
                                          "class=(\\S+) title=(.*)$"))
            .match(window);
    ASSERT_TRUE(fields.hasMatch()) << window.toStdString();
    const auto field = [&](int i) { return fields.captured(i).toInt(); };
    EXPECT_EQ(field(1), 1) << "shown once the first frame is drawn";
    EXPECT_EQ(field(2), expected.origin);
    EXPECT_EQ(field(3), expected.origin);
    // The line gives edges, so the size is a difference: at 120 DPI the edges 12 and 1612 make the
    // width 1600.
    EXPECT_EQ(field(4) - field(2), expected.width) << "outer width, frame included; " << screen.toStdString();
    EXPECT_EQ(field(5) - field(3), expected.height) << screen.toStdString();
    // The view was made at the client size and fills the client area.
    const int clientWidth = field(6);
    const int clientHeight = field(7);
    // Narrower than the outer width, which shows that the window has a frame and that the two
    // sizes were not mixed up.
    EXPECT_LT(clientWidth, expected.width);
    EXPECT_EQ(field(8), 0);
    EXPECT_EQ(field(9), 0);
    EXPECT_EQ(field(10), clientWidth);
    EXPECT_EQ(field(11), clientHeight);
    EXPECT_EQ(field(12), 1) << "the view has the keyboard focus";
    EXPECT_EQ(fields.captured(13), u"VOICE_HOST_WINDOW");
    EXPECT_EQ(fields.captured(14), u"Tessel Voice");

    // Order of start-up: view at the client size, the plug-ins in their order, the channel and the
    // embedding before the module's code runs, the first frame while hidden, then the window shown.
    const QStringList lines = run.program->transcript();
    // Index 0: creating the view is the very first thing the transcript shows, and at the size the
    // client area still has afterwards.
    EXPECT_EQ(lineIndex(lines, QStringLiteral("engine: view controller %1x%2").arg(clientWidth).arg(clientHeight)), 0)
        << lines.join(u'\n').toStdString();
    qsizetype previous = 0;
    for (const char* name : {"secure_storage", "webrtc_media", "livekit_room"}) {
        // Both %1 are replaced by the same name, as in "plugin secure_storage
        // registrar=secure_storage". A plug-in registered under another's registrar name is not
        // found.
        const qsizetype at = lineIndex(lines, QStringLiteral("plugin %1 registrar=%1").arg(QLatin1String(name)));
        // Each plug-in has to come after the one before it. The first is compared with 0, the line
        // of the view; a missing one gives -1 and fails too.
        EXPECT_GT(at, previous) << name;
        previous = at;
    }
    EXPECT_GT(lineIndex(lines, QStringLiteral("engine: module entry")), previous);
    EXPECT_GE(lineIndex(lines, QStringLiteral("module: entry visible=0 parented=1 apartment=sta")), 0)
        << lines.join(u'\n').toStdString();
    // The frame line records the window's state at the time of drawing, so a window shown too
    // early would read "visible=1" and not be found.
    const qsizetype firstFrame = lineIndex(lines, QStringLiteral("engine: frame 1 drawn, window visible=0"));
    const qsizetype shown = lineIndex(lines, QStringLiteral("engine: shown VOICE_HOST_WINDOW"));
    EXPECT_GE(firstFrame, 0) << lines.join(u'\n').toStdString();
    EXPECT_GT(shown, firstFrame);
    // The window is shown once, not again with each later frame.
    EXPECT_EQ(lines.count(QStringLiteral("engine: shown VOICE_HOST_WINDOW")), 1);

    // The ordinary way out: closing the window ends the program with 0, after the module was told
    // to shut down.
    run.program->send(QStringLiteral("close"));
    EXPECT_EQ(run.program->waitForExit(), 0) << run.program->diagnostics().toStdString();
    EXPECT_GE(lineIndex(run.program->transcript(), QStringLiteral("module: disposed")), 0);
}

INSTANTIATE_TEST_SUITE_P(LogPixels, Win32HostAtDpi,
                         // From 144 DPI on, 1280 x 720 is more than the screen: the window
                         // keeps its origin and ends at the work area's edge.
                         testing::Values(DpiCase{96, 10, 1280, 720}, DpiCase{120, 12, 1600, 900},
                                         DpiCase{144, 15, 1905, 1065}, DpiCase{192, 20, 1900, 1060}),
                         [](const testing::TestParamInfo<DpiCase>& p) { return "dpi" + std::to_string(p.param.dpi); });

// ---------------------------------------------------------------------------------------------

struct StartFailure {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    HostRun::Module module;
    QStringList arguments;
    const char* reason; // how the one line of the reason starts
    bool windowOpened;  // the engine started, so the host set up its plug-ins before the module failed
};

class Win32HostStartFailure : public Win32Host, public testing::WithParamInterface<StartFailure> {};

TEST_P(Win32HostStartFailure, ExitsOneWithAOneLineReasonAndNeverShowsAWindow)
{
    const StartFailure& failure = GetParam();
    HostRun run(failure.module, failure.arguments);
    // A host that failed to start must end by itself: nothing here sends it "close". The wait also
    // makes the transcript and the error output complete before they are read.
    EXPECT_EQ(run.program->waitForExit(), 1) << run.program->diagnostics().toStdString();
    const QStringList lines = run.program->transcript();
    EXPECT_EQ(lineIndex(lines, QStringLiteral("engine: shown")), -1) << lines.join(u'\n').toStdString();
    EXPECT_EQ(lineIndex(lines, QStringLiteral("engine: frame")), -1);
    // Holds in both directions: plug-ins are registered when the failure comes from the module's
    // root, and none are when the module cannot be loaded or has no entry.
    EXPECT_EQ(lineIndex(lines, QStringLiteral("plugin ")) >= 0, failure.windowOpened);
    if (failure.windowOpened) {
        EXPECT_GE(lineIndex(lines, QStringLiteral("module: disposed")), 0) << "the module is shut down all the same";
    }

    // The empty piece after the final line break is dropped, so one line of reason counts as
    // exactly one.
    const QStringList errors = run.program->errorOutput().split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(errors.size(), 1) << run.program->diagnostics().toStdString();
    // Compares only the start, since the rest of the reason may hold details, such as a path, that
    // differ from run to run.
    EXPECT_TRUE(errors[0].startsWith(QStringLiteral("tessel_voice: %1").arg(QString::fromUtf8(failure.reason))))
        << errors[0].toStdString();
}

// The first two cases fail before the engine starts. The last two use the same module, which fails
// to build its root or, given "--build-nothing", builds none.
INSTANTIATE_TEST_SUITE_P(
    Modules, Win32HostStartFailure,
    testing::Values(
        StartFailure{"no_module", HostRun::Module::None, {}, "application module not found", false},
        StartFailure{"no_entry", HostRun::Module::NoEntry, {}, "application module lacks its entry", false},
        StartFailure{"root_fails_to_build",
                     HostRun::Module::Rootless,
                     {},
                     "application module's root cannot be built: app.qml:12:5: Cannot assign to non-existent "
                     "property \"colour\"",
                     true},
        StartFailure{"no_root_built",
                     HostRun::Module::Rootless,
                     {QStringLiteral("--build-nothing")},
                     "application module built no root for its UI: ",
                     true}),
    [](const testing::TestParamInfo<StartFailure>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------

TEST_F(Win32Host, WhatTheModuleSendsAsItShutsDownReachesTheHotkeyBridge)
{
    HostRun run;
    ASSERT_FALSE(run.program->take(QStringLiteral("module: ready")).isEmpty())
        << run.program->diagnostics().toStdString();
    // Alt with space, the combination that the probe at shutdown then asks for as key 0x20.
    ASSERT_TRUE(
        isSuccess(run.call(QStringLiteral("register"),
                           registerArguments(QStringLiteral("space"), engine::EncodableList{QStringLiteral("alt")}))));
    // Kept as hex because it is used twice: as the message the module is told to send, and as the
    // text the engine prints when it delivers it.
    const QString unregister =
        QString::fromLatin1(engine::StandardMethodCodec::encodeMethodCall({QStringLiteral("unregister"), {}}).toHex());
    // Both requests are only stored by the module and confirmed, so they are in place before
    // "close" starts the shutdown that carries them out.
    run.command(QStringLiteral("probe_at_shutdown %1 %2").arg(kModAlt).arg(0x20), QStringLiteral("will probe"));
    run.command(QStringLiteral("send_at_shutdown %1 %2").arg(kChannel, unregister), QStringLiteral("will send"));
    run.program->send(QStringLiteral("close"));
    EXPECT_EQ(run.program->waitForExit(), 0) << run.program->diagnostics().toStdString();

    // The module goes first, while the hotkey is still held and the bridge still listens; its
    // "unregister" is handled and answered with success before the host lets go of anything.
    const QStringList lines = run.program->transcript();
    const qsizetype probe = lineIndex(lines, QStringLiteral("shutdown probe held"));
    const qsizetype delivered =
        lineIndex(lines, QStringLiteral("engine: delivered at shutdown %1 %2").arg(kChannel, unregister));
    // Two zero bytes are the codec's success with a null value, the same answer the module gives
    // to the host's calls.
    const qsizetype answered = lineIndex(lines, QStringLiteral("engine: host answered 0000"));
    // The probe has to be found at all before the order means anything: with -1 for a missing
    // probe, the comparison after it would hold for any delivery.
    EXPECT_GE(probe, 0) << run.program->diagnostics().toStdString();
    EXPECT_GT(delivered, probe) << run.program->diagnostics().toStdString();
    EXPECT_GT(answered, delivered) << run.program->diagnostics().toStdString();
    EXPECT_EQ(lineIndex(lines, QStringLiteral("engine: no host handler")), -1);
}

TEST_F(Win32Host, AnswersEveryRegisterCaseAndHoldsOneCombinationAtATime)
{
    HostRun run;
    ASSERT_FALSE(run.program->take(QStringLiteral("module: ready")).isEmpty())
        << run.program->diagnostics().toStdString();
    // The game has the keyboard, so that what the host registers is held with Windows.
    ASSERT_TRUE(run.waitUntilShown());
    Game game;
    ASSERT_TRUE(game.focus()) << game.program().diagnostics().toStdString();

    EXPECT_TRUE(isSuccess(run.call(QStringLiteral("register"), registerArguments(QStringLiteral("keyG"), {}))));
    // Waits, because the host may learn only after a while that the game took the activation. Once
    // this has passed, a single probe is enough for the registrations that follow.
    EXPECT_TRUE(run.comesToHold(0, 'G')) << "G without modifiers";

    EXPECT_TRUE(
        isSuccess(run.call(QStringLiteral("register"),
                           registerArguments(QStringLiteral("keyH"), engine::EncodableList{QStringLiteral("control"),
                                                                                           QStringLiteral("capsLock"),
                                                                                           QStringLiteral("shift")}))));
    // The list also names "capsLock", which has no part in the combination: held is 0x2 with 0x4,
    // and the call still succeeds.
    EXPECT_EQ(run.probe(kModControl | kModShift, 'H'), u"held") << "control and shift only";
    // A new registration replaces the old one; the host holds one combination at a time.
    EXPECT_EQ(run.probe(0, 'G'), u"free") << "the earlier one was released";

    EXPECT_TRUE(isSuccess(run.call(QStringLiteral("register"), registerArguments(QStringLiteral("f24"), {}))));
    // 0x87 is the key code that "f24" leads to, the highest of the function keys the host accepts.
    EXPECT_EQ(run.probe(0, 0x87), u"held");
    EXPECT_EQ(run.probe(kModControl | kModShift, 'H'), u"free");

    struct Refusal {
        engine::EncodableValue arguments;
        const char* code;
        const char* message;
    };
    const char* kUnsupported = "This key is not supported on Windows yet";
    // The key names are matched exactly, in case as well, and the function keys have bounds on
    // both sides. Wrong settings fall into three kinds with a message each: no map at all, a key
    // missing from the map, and a key code that is not text.
    const std::vector<Refusal> refusals{
        {registerArguments(QStringLiteral("keyg"), {}), "unsupported_key", kUnsupported},
        {registerArguments(QStringLiteral("KeyG"), {}), "unsupported_key", kUnsupported},
        {registerArguments(QStringLiteral("f25"), {}), "unsupported_key", kUnsupported},
        {registerArguments(QStringLiteral("f0"), {}), "unsupported_key", kUnsupported},
        {registerArguments(QStringLiteral("f"), {}), "unsupported_key", kUnsupported},
        {registerArguments(QString(), {}), "unsupported_key", kUnsupported},
        {{}, "invalid_arguments", "Hotkey settings are missing"},
        {engine::EncodableList{QStringLiteral("keyG")}, "invalid_arguments", "Hotkey settings are missing"},
        {engine::EncodableMap{{QStringLiteral("keyCode"), QStringLiteral("keyG")}}, "invalid_arguments",
         "Hotkey keyCode or modifiers are missing"},
        {engine::EncodableMap{{QStringLiteral("modifiers"), {}}}, "invalid_arguments",
         "Hotkey keyCode or modifiers are missing"},
        {registerArguments(71, {}), "invalid_arguments", "Hotkey keyCode is invalid"},
    };
    // All are sent to one running host with f24 still registered, so the probe after the loop
    // shows whether any of them disturbed it.
    for (const Refusal& refusal : refusals) {
        EXPECT_TRUE(isError(run.call(QStringLiteral("register"), refusal.arguments), refusal.code, refusal.message));
    }
    EXPECT_EQ(run.probe(0, 0x87), u"held") << "refusals keep the earlier registration";

    // Method names are exact too. "hotkeyPressed" is a name the host itself calls on the module,
    // and an empty name is one more that it does not know. Each call carries valid settings, so
    // the name is the sole reason to turn it down.
    for (const char* method : {"hotkeyPressed", "Register", "", "setHotkey"}) {
        const engine::MethodResult result =
            run.call(QString::fromLatin1(method), registerArguments(QStringLiteral("keyJ"), {}));
        EXPECT_EQ(result.kind, engine::MethodResult::Kind::NotImplemented) << '"' << method << '"';
    }
    // The settings sent with the unknown methods must not have been acted on.
    EXPECT_EQ(run.probe(0, 'J'), u"free");

    // The argument plays no part in "unregister": text where nothing is expected does not make it
    // fail.
    EXPECT_TRUE(isSuccess(run.call(QStringLiteral("unregister"), QStringLiteral("ignored"))));
    EXPECT_EQ(run.probe(0, 0x87), u"free");
    // Nothing is registered any more, and letting go of nothing is still a success.
    EXPECT_TRUE(isSuccess(run.call(QStringLiteral("unregister"))));

    run.program->send(QStringLiteral("close"));
    EXPECT_EQ(run.program->waitForExit(), 0) << run.program->diagnostics().toStdString();
}

TEST_F(Win32Host, ACombinationHeldByAnotherProgramIsRefusedAndLeavesNoneRegistered)
{
    // The game comes first, so that it has control with G before the host exists.
    Game game;
    ASSERT_TRUE(game.hold(kModControl, 'G'));
    HostRun run;
    ASSERT_FALSE(run.program->take(QStringLiteral("module: ready")).isEmpty())
        << run.program->diagnostics().toStdString();
    ASSERT_TRUE(run.waitUntilShown());
    ASSERT_TRUE(game.focus()) << game.program().diagnostics().toStdString();

    EXPECT_TRUE(
        isSuccess(run.call(QStringLiteral("register"),
                           registerArguments(QStringLiteral("keyJ"), engine::EncodableList{QStringLiteral("alt")}))));
    // Shows that there really is an earlier combination to lose; otherwise the "free" below would
    // prove nothing.
    ASSERT_TRUE(run.comesToHold(kModAlt, 'J'));
    EXPECT_TRUE(
        isError(run.call(QStringLiteral("register"),
                         registerArguments(QStringLiteral("keyG"), engine::EncodableList{QStringLiteral("control")})),
                "register_failed", "Windows could not register this hotkey"));
    // The host releases the old combination before it tries the new one, so a refusal leaves it
    // with none rather than with the old one.
    EXPECT_EQ(run.probe(kModAlt, 'J'), u"free") << "the earlier combination was given up before the attempt";
    EXPECT_EQ(run.probe(kModControl, 'G'), u"held") << "still the game's";

    // The same call succeeds once the game lets go: the refusal was the system's.
    game.release();
    EXPECT_TRUE(isSuccess(run.call(QStringLiteral("register"),
                                   registerArguments(QStringLiteral("keyG"),
                                                     engine::EncodableList{QStringLiteral("control")}))));
    // Asked from the other process: its refusal shows that Windows has the combination as the
    // host's.
    EXPECT_FALSE(game.hold(kModControl, 'G'));

    run.program->send(QStringLiteral("close"));
    EXPECT_EQ(run.program->waitForExit(), 0);
    // The host has ended by now, so the combination has to be available to other programs again.
    EXPECT_TRUE(game.hold(kModControl, 'G')) << "released when the host closed";
}

TEST_F(Win32Host, ASecondInstanceOpensItsOwnWindowAndCannotTakeTheFirstsHotkey)
{
    // Both are started before either is waited for. Each has its own folder, so nothing on disk
    // ties them together.
    HostRun first;
    HostRun second;
    ASSERT_FALSE(first.program->take(QStringLiteral("module: ready")).isEmpty())
        << first.program->diagnostics().toStdString();
    ASSERT_FALSE(second.program->take(QStringLiteral("module: ready")).isEmpty())
        << second.program->diagnostics().toStdString();
    ASSERT_TRUE(first.waitUntilShown());
    ASSERT_TRUE(second.waitUntilShown());
    Game game;
    ASSERT_TRUE(game.focus()) << game.program().diagnostics().toStdString();
    const engine::EncodableValue controlG =
        registerArguments(QStringLiteral("keyG"), engine::EncodableList{QStringLiteral("control")});
    EXPECT_TRUE(isSuccess(first.call(QStringLiteral("register"), controlG)));
    ASSERT_TRUE(first.comesToHold(kModControl, 'G'));
    // Two instances compete like any two programs: Windows gives the combination to the first, and
    // the second gets the ordinary refusal.
    EXPECT_TRUE(isError(second.call(QStringLiteral("register"), controlG), "register_failed",
                        "Windows could not register this hotkey"));
    // The refusal costs the second instance only its hotkey; both windows stay open.
    EXPECT_TRUE(first.command(QStringLiteral("window"), QStringLiteral("window ")).startsWith(u"window visible=1"));
    EXPECT_TRUE(second.command(QStringLiteral("window"), QStringLiteral("window ")).startsWith(u"window visible=1"));

    first.program->send(QStringLiteral("close"));
    EXPECT_EQ(first.program->waitForExit(), 0);
    // The same call that was refused before, sent after the first process has ended and with it
    // its registration.
    EXPECT_TRUE(isSuccess(second.call(QStringLiteral("register"), controlG))) << "free once the first one closed";
    second.program->send(QStringLiteral("close"));
    EXPECT_EQ(second.program->waitForExit(), 0);
}

/// The transcript line of a call from the host that asks no answer.
QString hostCall(const char* method)
{
    // The line the module prints for such a call: the method name with null arguments, encoded by
    // the same codec and written as hex. It matches whole lines, so arguments or a wish for an
    // answer would make it differ.
    return QStringLiteral("call %1 noreply")
        .arg(QString::fromLatin1(
            engine::StandardMethodCodec::encodeMethodCall({QString::fromLatin1(method), {}}).toHex()));
}

TEST_F(Win32Host, EachHotkeyMessageReachesTheModuleAsHotkeyPressed)
{
    HostRun run;
    ASSERT_FALSE(run.program->take(QStringLiteral("module: ready")).isEmpty())
        << run.program->diagnostics().toStdString();
    ASSERT_TRUE(isSuccess(run.call(QStringLiteral("register"),
                                   registerArguments(QStringLiteral("keyG"),
                                                     engine::EncodableList{QStringLiteral("control")}))));
    const QString pressed = hostCall("hotkeyPressed");
    const QString released = hostCall("hotkeyReleased");

    // Posted, with the key up: each message is a press that the key's state ends at once, and a
    // message of another id is nothing.
    for (int message = 0; message < 2; ++message) {
        // The second number is the id the host gave its hotkey. Press and release are both awaited
        // before the next post, so the two rounds do not run into each other.
        run.program->send(QStringLiteral("post 0x312 20566 0"));
        EXPECT_FALSE(run.program->take(pressed, 10s).isEmpty()) << run.program->diagnostics().toStdString();
        EXPECT_FALSE(run.program->take(released, 10s).isEmpty()) << run.program->diagnostics().toStdString();
    }
    run.program->send(QStringLiteral("post 0x312 7 0"));
    // A round trip after the last message: whatever it caused is in the transcript by now.
    run.command(QStringLiteral("window"), QStringLiteral("window "));
    // Keeps the host's calls alone and compares the whole list, so an extra call fails the test as
    // surely as a missing one. The message with id 7 has left no trace if there are four.
    const QStringList calls = run.program->transcript().filter(QRegularExpression(QStringLiteral("^call ")));
    EXPECT_EQ(calls, QStringList({pressed, released, pressed, released})) << run.program->diagnostics().toStdString();

    // Pressed on the keyboard while the game has the focus: the host hears it, the game does not.
    Game game;
    ASSERT_TRUE(game.focus()) << game.program().diagnostics().toStdString();
    // An ordinary key first, to show that keys from xdotool reach the game. Without it, the
    // missing G further down could simply mean that nothing arrived.
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("h")}));
    EXPECT_EQ(game.program().take(QStringLiteral("keydown ")), u"keydown 72") << "the game has the keyboard";
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+g")}));
    EXPECT_FALSE(run.program->take(pressed, 10s).isEmpty()) << run.program->diagnostics().toStdString();
    EXPECT_FALSE(run.program->take(released, 10s).isEmpty()) << run.program->diagnostics().toStdString();
    // A key sent after the combination marks its end: the game's next key-downs must be control
    // and then J, and a G that got through would stand between them.
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("j")}));
    EXPECT_EQ(game.program().take(QStringLiteral("keydown ")).section(u' ', 1).toInt(), 0x11)
        << "the control key-down of the combination";
    EXPECT_EQ(game.program().take(QStringLiteral("keydown ")), u"keydown 74") << "and no G in between";

    // A message the engine handles is the engine's alone.
    run.command(QStringLiteral("claim 0x312"), QStringLiteral("claimed"));
    // From here on the engine claims the message, so the host must leave it alone although the id
    // is its own.
    run.command(QStringLiteral("post 0x312 20566 0"), QStringLiteral("posted"));
    EXPECT_FALSE(run.program->take(QStringLiteral("engine: handled message 0x312")).isEmpty());
    run.command(QStringLiteral("window"), QStringLiteral("window "));
    // Two posted and one typed; the claimed message has added none.
    EXPECT_EQ(run.program->transcript().count(pressed), 3);

    run.program->send(QStringLiteral("close"));
    EXPECT_EQ(run.program->waitForExit(), 0);
}

// Push-to-talk needs the end of a press: Windows repeats WM_HOTKEY while the combination is held
// and says nothing when it is let go. The host reports one press however long the key is held,
// and one release when its key goes up, with the modifier let go first or last.
TEST_F(Win32Host, OneHeldKeyIsOnePressAndOneRelease)
{
    HostRun run;
    ASSERT_FALSE(run.program->take(QStringLiteral("module: ready")).isEmpty())
        << run.program->diagnostics().toStdString();
    ASSERT_TRUE(isSuccess(run.call(QStringLiteral("register"),
                                   registerArguments(QStringLiteral("keyG"),
                                                     engine::EncodableList{QStringLiteral("control")}))));
    Game game;
    ASSERT_TRUE(game.focus()) << game.program().diagnostics().toStdString();
    // The keys are pressed only once Windows has the combination for the host, or the first press
    // would go to the game.
    ASSERT_TRUE(run.comesToHold(kModControl, 'G'));
    const QString pressed = hostCall("hotkeyPressed");
    const QString released = hostCall("hotkeyReleased");

    struct Case {
        const char* name;
        QStringList up; // the keys let go, in order
    };
    // The same steps with the two orders of letting go. One host serves both cases, so the second
    // also shows that the first left no press unfinished.
    for (const Case& c : {Case{"the key first", {QStringLiteral("g"), QStringLiteral("ctrl")}},
                          Case{"the modifier first", {QStringLiteral("ctrl"), QStringLiteral("g")}}}) {
        SCOPED_TRACE(c.name);
        // The length of the transcript so far. Looking only at lines from here on keeps the first
        // case's calls out of the second's count.
        const qsizetype before = run.program->transcript().size();
        // Presses without letting go: the keys stay down on the X server until a "keyup" names
        // them.
        ASSERT_TRUE(xdotool({QStringLiteral("keydown"), QStringLiteral("ctrl"), QStringLiteral("g")}));
        EXPECT_FALSE(run.program->take(pressed, 10s).isEmpty()) << run.program->diagnostics().toStdString();
        // Held past the keyboard's repeat delay (660 ms) for a dozen repeats at its 25 a second.
        QThread::msleep(1200);
        // Lets the modifier go alone and waits, with G still down. The press must not end yet,
        // because the release belongs to the key and not to the combination.
        if (c.up.front() == u"ctrl") {
            ASSERT_TRUE(xdotool({QStringLiteral("keyup"), QStringLiteral("ctrl")}));
            QThread::msleep(300);
        }
        EXPECT_EQ(run.program->transcript().mid(before).count(released), 0) << "released while held";
        // Lets go of both in the case's order. In the second case control is already up, and
        // naming it again changes nothing.
        ASSERT_TRUE(xdotool(QStringList{QStringLiteral("keyup")} + c.up));
        EXPECT_FALSE(run.program->take(released, 10s).isEmpty()) << run.program->diagnostics().toStdString();
        // A pause and a round trip give a late repeat or a second release time to show up before
        // the calls are counted.
        QThread::msleep(200);
        run.command(QStringLiteral("window"), QStringLiteral("window "));
        const QStringList calls =
            run.program->transcript().mid(before).filter(QRegularExpression(QStringLiteral("^call ")));
        // Exactly one of each, in this order, in spite of the repeats that came while the keys
        // were down.
        EXPECT_EQ(calls, QStringList({pressed, released})) << run.program->diagnostics().toStdString();
    }

    run.program->send(QStringLiteral("close"));
    EXPECT_EQ(run.program->waitForExit(), 0);
}

// G without modifiers, as the program's default binding: while the host's own window is active it
// is a key of that window, typed into it; while the game has the keyboard it is the hotkey.
TEST_F(Win32Host, KeysTypedIntoItsOwnActiveWindowAreTheWindowsNotTheHotkeys)
{
    HostRun run;
    ASSERT_FALSE(run.program->take(QStringLiteral("module: ready")).isEmpty())
        << run.program->diagnostics().toStdString();
    ASSERT_TRUE(run.waitUntilShown());
    ASSERT_TRUE(isSuccess(run.call(QStringLiteral("register"), registerArguments(QStringLiteral("keyG"), {}))));
    const QString pressed =
        QStringLiteral("call %1 noreply")
            .arg(QString::fromLatin1(
                engine::StandardMethodCodec::encodeMethodCall({QStringLiteral("hotkeyPressed"), {}}).toHex()));
    // The counterpart of the game's focus: the module makes the window the foreground one for
    // wine, then xdotool gives it the X server's focus. Both have to succeed, or typed keys would
    // go elsewhere.
    const auto activateHost = [&] {
        return run.command(QStringLiteral("activate"), QStringLiteral("activated ")) == u"activated 1" &&
               xdotool({QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("^Tessel Voice$"),
                        QStringLiteral("windowfocus"), QStringLiteral("--sync")});
    };

    ASSERT_TRUE(activateHost()) << run.program->diagnostics().toStdString();
    // The registration succeeded, yet Windows does not have the combination: the host keeps the
    // setting and holds it only while another program is active.
    EXPECT_EQ(run.probe(0, 'G'), u"free") << "not held while the window is active";
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("g")}));
    // 71 is the code of G, and the line comes from the engine's view, so the key arrived as
    // ordinary typing.
    EXPECT_EQ(run.program->take(QStringLiteral("engine: view keydown ")), u"engine: view keydown 71")
        << run.program->diagnostics().toStdString();

    // The game takes the keyboard: the host takes the hotkey back, and G no longer reaches the game.
    Game game;
    ASSERT_TRUE(game.focus()) << game.program().diagnostics().toStdString();
    ASSERT_TRUE(run.comesToHold(0, 'G'));
    // Both keys are sent in one go. H goes to the game and marks the end: if it is the first key
    // the game sees, G was taken on the way.
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("g"), QStringLiteral("h")}));
    EXPECT_FALSE(run.program->take(pressed, 10s).isEmpty()) << run.program->diagnostics().toStdString();
    EXPECT_EQ(game.program().take(QStringLiteral("keydown ")), u"keydown 72") << "no G before the H";

    // Back in the host's window, G is the window's again.
    ASSERT_TRUE(activateHost()) << run.program->diagnostics().toStdString();
    EXPECT_EQ(run.probe(0, 'G'), u"free");
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("g")}));
    EXPECT_EQ(run.program->take(QStringLiteral("engine: view keydown ")), u"engine: view keydown 71")
        << run.program->diagnostics().toStdString();
    // One press in all, the G typed while the game was active. The two typed into the host's own
    // window made none.
    EXPECT_EQ(run.program->transcript().count(pressed), 1);

    run.program->send(QStringLiteral("close"));
    EXPECT_EQ(run.program->waitForExit(), 0);
}

TEST_F(Win32Host, FollowsWindowMessagesAndPassesItsArguments)
{
    // One argument with an accent, one with a blank and an empty one: the three that a command
    // line passed on carelessly would garble, split or lose.
    HostRun run(HostRun::Module::TestModule, {QStringLiteral("héllo"), QStringLiteral("a b"), QString()});
    const QString entry = run.program->take(QStringLiteral("module: entry"));
    ASSERT_FALSE(entry.isEmpty()) << run.program->diagnostics().toStdString();
    // Compared as the hex of the UTF-8 bytes, "a b" being 612062. The last "-" is the empty
    // argument, so the line also shows that it was not dropped.
    EXPECT_TRUE(entry.endsWith(QStringLiteral(" arguments %1 %2 -")
                                   .arg(QString::fromLatin1(QStringLiteral("héllo").toUtf8().toHex()),
                                        QString::fromLatin1(QByteArray("a b").toHex()))))
        << entry.toStdString();
    // Waits until the window is shown, so that the changes of size below act on a window already
    // on screen.
    run.program->take(QStringLiteral("engine: shown"));

    // The view keeps covering the client area as the window changes size.
    run.command(QStringLiteral("resize 900 500"), QStringLiteral("resized"));
    QString window = run.command(QStringLiteral("window"), QStringLiteral("window "));
    // Matches only a view that starts at 0,0; the two sizes are then compared with each other
    // instead of with numbers that depend on the frame.
    QRegularExpressionMatch fit =
        QRegularExpression(QStringLiteral("client=0,0,(\\d+),(\\d+) view=0,0,(\\d+),(\\d+)")).match(window);
    ASSERT_TRUE(fit.hasMatch()) << window.toStdString();
    EXPECT_EQ(fit.captured(1), fit.captured(3));
    EXPECT_EQ(fit.captured(2), fit.captured(4));
    // 900 was the outer width, so the client area has to be smaller.
    EXPECT_LT(fit.captured(1).toInt(), 900);

    // A DPI change takes the rectangle Windows suggests.
    run.command(QStringLiteral("dpichanged 30 40 1230 740"), QStringLiteral("dpichanged sent"));
    window = run.command(QStringLiteral("window"), QStringLiteral("window "));
    // The edges come back just as they were suggested: 1200 x 700 at 30,40, with no scaling added
    // by the host. The screen's size goes into the message because a window cannot be larger than
    // it.
    EXPECT_TRUE(window.contains(QStringLiteral(" rect=30,40,1230,740 ")))
        << window.toStdString() << "; "
        << run.command(QStringLiteral("screen"), QStringLiteral("screen ")).toStdString();
    // The view has to follow this change of size too, not just the one from a plain resize.
    fit = QRegularExpression(QStringLiteral("client=0,0,(\\d+),(\\d+) view=0,0,(\\d+),(\\d+)")).match(window);
    ASSERT_TRUE(fit.hasMatch());
    EXPECT_EQ(fit.captured(1), fit.captured(3));

    // Activation gives the view the keyboard focus back.
    EXPECT_EQ(run.command(QStringLiteral("refocus"), QStringLiteral("refocus ")), u"refocus lost=1 regained=1");

    // Font changes reach the engine, unless the engine takes the message itself.
    run.command(QStringLiteral("post 0x1d 0 0"), QStringLiteral("posted"));
    // Awaited before the message is claimed, so that the first one is surely handled the ordinary
    // way.
    EXPECT_FALSE(run.program->take(QStringLiteral("engine: fonts reloaded")).isEmpty());
    run.command(QStringLiteral("claim 0x1d"), QStringLiteral("claimed"));
    run.command(QStringLiteral("post 0x1d 0 0"), QStringLiteral("posted"));
    EXPECT_FALSE(run.program->take(QStringLiteral("engine: handled message 0x1d")).isEmpty());
    // A round trip, so that a second reload caused by the claimed message would be in the
    // transcript when it is counted.
    run.command(QStringLiteral("window"), QStringLiteral("window "));
    EXPECT_EQ(run.program->transcript().count(QStringLiteral("engine: fonts reloaded")), 1);

    // The program's resources.
    EXPECT_EQ(run.command(QStringLiteral("resources"), QStringLiteral("resources ")),
              u"resources icon_group_101=1 manifest=1 class_icon=1");
    // All four parts are numbers here, while the texts below write the same version as "0.1.3+4".
    EXPECT_EQ(run.program->take(QStringLiteral("version file=")),
              u"version file=0.1.3.4 product=0.1.3.4 translation=0409-1252");
    // In the order in which the module prints them after the one "resources" command, so each is
    // taken as it comes.
    for (const auto& [name, value] : std::vector<std::pair<QString, QString>>{
             {QStringLiteral("FileDescription"), QStringLiteral("Tessel Voice")},
             {QStringLiteral("ProductName"), QStringLiteral("Tessel Voice")},
             {QStringLiteral("InternalName"), QStringLiteral("tessel_voice")},
             {QStringLiteral("OriginalFilename"), QStringLiteral("tessel_voice.exe")},
             {QStringLiteral("FileVersion"), QStringLiteral("0.1.3+4")},
             {QStringLiteral("ProductVersion"), QStringLiteral("0.1.3+4")}}) {
        EXPECT_EQ(run.program->take(QStringLiteral("version ") + name + u'='),
                  QStringLiteral("version %1=%2").arg(name, value));
    }

    run.program->send(QStringLiteral("close"));
    EXPECT_EQ(run.program->waitForExit(), 0);
}

} // namespace
