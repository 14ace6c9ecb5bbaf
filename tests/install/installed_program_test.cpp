// The installed program, started the way the launcher starts it (the command in bin/) from the
// package installed by with_installed_package.sh, in a mount namespace where the build and
// source trees are empty folders: it shows its window and exits 0 on close, and every file it
// maps comes from the installed package or from the system.

#include "tests/host/x11_window.h"
#include "tests/host/xvfb.h"
#include "tests/support/flow.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace tesselvoice::test;

namespace {

QString setting(const char* name)
{
    return qEnvironmentVariable(name);
}

/// The files mapped into a running process (libraries, fonts, caches), as absolute paths.
QStringList mappedFiles(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    QSet<QString> paths;
    static const QRegularExpression line(QStringLiteral(R"(^\S+\s+\S+\s+\S+\s+\S+\s+\S+\s+(/.*)$)"));
    for (const QByteArray& raw : maps.readAll().split('\n')) {
        const auto match = line.match(QString::fromUtf8(raw));
        if (match.hasMatch())
            paths.insert(match.captured(1).remove(QStringLiteral(" (deleted)")));
    }
    QStringList sorted(paths.begin(), paths.end());
    sorted.sort();
    return sorted;
}

bool isUnder(const QString& path, const QString& folder)
{
    return path == folder || path.startsWith(folder + u'/');
}

TEST(InstalledProgram, StartsFromTheLauncherCommandWithoutTheBuildTreeAndExitsZeroOnClose)
{
    const QString root = setting("TV_INSTALLED_ROOT");
    const QStringList hidden = setting("TV_HIDDEN_TREES").split(u':', Qt::SkipEmptyParts);
    ASSERT_FALSE(root.isEmpty()) << "run through tests/install/with_installed_package.sh";
    ASSERT_FALSE(hidden.isEmpty());
    const QString command = root + QStringLiteral("/usr/bin/tessel_voice");
    ASSERT_TRUE(QFileInfo(command).isSymLink());

    Xvfb xvfb;
    ASSERT_FALSE(xvfb.display().isEmpty()) << "Xvfb did not start";
    X11Display x(xvfb.display());
    ASSERT_TRUE(x.isOpen());

    // Each hidden tree gets an empty tmpfs over it, seen by the program only; the shell execs
    // the program, so the process started here is the program itself.
    QStringList arguments{QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private")};
    if (geteuid() != 0)
        arguments.prepend(QStringLiteral("--map-root-user"));
    arguments << QStringLiteral("--") << QStringLiteral("sh") << QStringLiteral("-c")
              << QStringLiteral("for d in \"$@\"; do mount -t tmpfs tmpfs \"$d\" || exit 97; done; exec \"$0\"")
              << command << hidden;

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), xvfb.display());
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("1"));
    // A sanitized build's program: the X11 platform's libraries leave allocations behind in
    // modules unloaded at exit (as in the host tests), and the suppressions file lives in the
    // hidden source tree.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    env.remove(QStringLiteral("LSAN_OPTIONS"));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral("unshare"), arguments);
    ASSERT_TRUE(program.waitForStarted());

    std::optional<unsigned long> window;
    ASSERT_TRUE(waitUntil([&] { return (window = x.findViewableWindow(QStringLiteral("Tessel Voice"))).has_value(); },
                          30s))
        << QString::fromUtf8(program.readAllStandardError()).toStdString();
    EXPECT_EQ(x.windowSize(*window), QSize(1280, 720));
    ASSERT_EQ(program.state(), QProcess::Running);

    // The desktop ties the window to its launcher entry by the window's class.
    QFile entry(root + QStringLiteral("/usr/share/applications/net.grimwold.TesselVoice.desktop"));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    static const QRegularExpression wmClassLine(QStringLiteral(R"(^StartupWMClass=(.+)$)"),
                                                QRegularExpression::MultilineOption);
    const QString entryClass = wmClassLine.match(QString::fromUtf8(entry.readAll())).captured(1).trimmed();
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-display"), xvfb.display(), QStringLiteral("-id"),
                                          QString::number(*window), QStringLiteral("WM_CLASS")});
    ASSERT_TRUE(xprop.waitForFinished(10000));
    const QString wmClass = QString::fromUtf8(xprop.readAllStandardOutput()).trimmed();
    EXPECT_FALSE(entryClass.isEmpty());
    EXPECT_TRUE(wmClass.endsWith(QStringLiteral(", \"%1\"").arg(entryClass)))
        << wmClass.toStdString() << " is not of the class " << entryClass.toStdString();

    const QStringList mapped = mappedFiles(program.processId());
    ASSERT_FALSE(mapped.isEmpty());
    const QString privateFolder = root + QStringLiteral("/usr/lib/tessel-voice");
    for (const QString& name :
         {QStringLiteral("/tessel_voice"), QStringLiteral("/lib/libtv_engine.so"), QStringLiteral("/data/app.so")})
        EXPECT_TRUE(mapped.contains(privateFolder + name)) << name.toStdString() << " not mapped from the package";
    for (const QString& path : mapped) {
        for (const QString& tree : hidden)
            EXPECT_FALSE(isUnder(path, tree)) << path.toStdString() << " comes from " << tree.toStdString();
    }
    QFile out(setting("TV_MAPPED_FILES_OUT"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate)) << out.fileName().toStdString();
    out.write(mapped.join(u'\n').toUtf8() + '\n');
    out.close();

    x.requestClose(*window);
    ASSERT_TRUE(program.waitForFinished(15000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << QString::fromUtf8(program.readAllStandardError()).toStdString();
}

} // namespace
