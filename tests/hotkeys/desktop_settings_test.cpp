// Where the settings file lives, from the environment, and how odd files read and are written
// back.

#include "app/connection/voice_home_page_state.h"
#include "app/hotkeys/desktop_settings.h"
#include "tests/support/flow.h"
#include "tests/support/qt_printers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tesselvoice::test {
namespace {

/// Sets or unsets an environment variable for one scope.
class ScopedEnv {
public:
    // The old value is read in the initializer list, before set() overwrites it. Unset and
    // set-but-empty are kept apart: nullopt removes the variable, an empty array leaves it present
    // without text.
    ScopedEnv(const char* name, std::optional<QByteArray> value)
        : m_name(name), m_old(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt)
    {
        set(value);
    }
    // Nested scopes end in reverse order, so each one restores what it found.
    ~ScopedEnv() { set(m_old); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<QByteArray>& value)
    {
        if (value)
            qputenv(m_name, *value);
        else
            qunsetenv(m_name);
    }
    const char* m_name;
    std::optional<QByteArray> m_old;
};

TEST(DesktopSettingsLocation, AppDataWinsAndOtherwiseTheUsersConfigFolder)
{
    {
        ScopedEnv appData("APPDATA", QByteArray("/roaming"));
        ScopedEnv config("XDG_CONFIG_HOME", QByteArray("/xdg"));
        EXPECT_EQ(DesktopSettingsLocation::fromEnvironment().filePath(),
                  QStringLiteral("/roaming/TesselVoice/settings.json"));
    }
    // An APPDATA that is present but empty must count as missing, or the path would start at the
    // root folder.
    for (const std::optional<QByteArray>& unsetOrEmpty : {std::optional<QByteArray>(), std::optional(QByteArray())}) {
        ScopedEnv appData("APPDATA", unsetOrEmpty);
        {
            ScopedEnv config("XDG_CONFIG_HOME", QByteArray("/xdg"));
            EXPECT_EQ(DesktopSettingsLocation::fromEnvironment().filePath(),
                      QStringLiteral("/xdg/TesselVoice/settings.json"));
        }
        // The /xdg scope has ended by now. Unsetting the variable as well keeps the machine's own
        // value from deciding the result.
        ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(DesktopSettingsLocation::fromEnvironment().filePath(),
                  QDir::homePath() + QStringLiteral("/.config/TesselVoice/settings.json"));
    }
    // Nothing known: nothing is read, and a write says so instead of landing anywhere.
    EXPECT_EQ(DesktopSettingsLocation{}.filePath(), QString());
    // An empty path reads as empty settings, just as if nothing had been stored, while writing to
    // it throws.
    EXPECT_TRUE(runFlow(readDesktopSettings(QString())).empty());
    EXPECT_ANY_THROW(runFlow(writeDesktopSettings(QString(), DesktopSettings::object())));
}

TEST(DesktopSettingsFile, WritesCompactUtf8InMapOrderAndReadsItBack)
{
    QTemporaryDir folder;
    // None of the folders below the temporary one exist yet, so the write has to create them.
    const QString path = folder.path() + QStringLiteral("/a/b/TesselVoice/settings.json");
    DesktopSettings settings = DesktopSettings::object();
    // The keys are deliberately out of alphabetical order, so a map that sorts them would fail the
    // byte comparison.
    settings["z"] = "Đã lưu";
    settings["a"] = 1;
    settings["m"] = 1.5;
    runFlow(writeDesktopSettings(path, settings));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("{\"z\":\"\xC4\x90\xC3\xA3 l\xC6\xB0u\",\"a\":1,\"m\":1.5}"));
    EXPECT_EQ(runFlow(readDesktopSettings(path)), settings);

    // A byte-order mark that an editor put in front is not part of the JSON.
    file.close();
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("\xEF\xBB\xBF{\"kept\":true}");
    file.close();
    // Reading must skip the three mark bytes, which a JSON parser may otherwise reject or keep as
    // content.
    EXPECT_EQ(runFlow(readDesktopSettings(path)).dump(), R"({"kept":true})");
}

/// A page state whose settings file lies under `appData`, with no secure store: remembered IDs
/// that are not player IDs need none.
std::shared_ptr<VoiceHomePageState> stateOver(const QString& appData)
{
    VoiceHomePageServices services;
    services.settingsLocation.appData = appData;
    return VoiceHomePageState::create(std::move(services));
}

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(content), content.size());
}

struct KeptCase {
    const char* name;
    QByteArray others; // the file's other members, after the remembered ID
};

TEST(DesktopSettingsFile, ValuesTheMapCannotHoldAreWrittenBackAsTheyWereAndNotJsonStillReadsAsEmpty)
{
    const KeptCase cases[] = {
        {"a number past a double's range", R"("big":1e400,"small":-1E+99999,"kept":"x")"},
        {"half a surrogate pair in a value", R"("name":"\ud800","tail":"a\udc00b","kept":[1,2])"},
        {"half a surrogate pair in a key", R"("\ud800key":1,"kept":true)"},
        {"an integer past 64 bits", R"("id":123456789012345678901234567890,"neg":-99999999999999999999,"kept":null)"},
        {"such a value deep inside another", R"("deep":{"a":[1,{"b":-1e999}],"c":"\udbff"},"kept":{"k":2.5})"},
    };
    for (const KeptCase& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        const QString path = folder.path() + QStringLiteral("/TesselVoice/settings.json");
        writeFile(path, R"({"tesselvoice.saved_identity":"tester",)" + c.others + "}");

        // The remembered ID comes back although other members are odd...
        auto state = stateOver(folder.path());
        runFlow(state->_loadSavedIdentity());
        EXPECT_EQ(state->identityController().text(), QStringLiteral("tester"));
        EXPECT_TRUE(state->rememberIdentity());

        // ...and the program's own rewrite (forgetting the ID) keeps every other member as written.
        runFlow(state->_toggleRememberIdentity());
        EXPECT_FALSE(state->rememberIdentity());
        EXPECT_EQ(contentOf(path), "{" + c.others + "}");

        // A member added later goes after them, and the kept ones read back as before.
        state->identityController().setText(QStringLiteral("again"));
        runFlow(state->_toggleRememberIdentity());
        EXPECT_EQ(contentOf(path), "{" + c.others + R"(,"tesselvoice.saved_identity":"again"})");
        state->dispose();
    }

    // What may not pass for an odd value kept as written: text that is not JSON, or not UTF-8,
    // still reads as no settings at all.
    const QByteArray broken[] = {
        "",
        "{",
        R"({"a":1,})",
        R"({"a":01})",
        R"({"a":1.})",
        R"({"a":-})",
        "{\"a\":\"\x01\"}",
        R"({"a":"\x"})",
        R"({"a":"\u12"})",
        "{\"a\":\"\xC3\x28\"}",
        "{\"a\":\"\xED\xA0\x80\"}",
        "{\"a\":\"\xC0\xAF\"}",
        R"({"a":tru})",
        R"({"a":[1 2]})",
        R"({"a":1} x)",
        R"([1])",
        R"("text")",
        R"({"a":{"b"}})",
        R"({"a":[})",
        R"({"a" 1})",
        R"({"a":1e})",
    };
    QTemporaryDir folder;
    const QString path = folder.path() + QStringLiteral("/settings.json");
    for (const QByteArray& content : broken) {
        SCOPED_TRACE(content.toStdString());
        writeFile(path, content);
        EXPECT_TRUE(runFlow(readDesktopSettings(path)).empty());
    }
}

TEST(DesktopSettingsFile, TheProgramsOwnTextsWithHalfASurrogatePairStillReadAsTexts)
{
    QTemporaryDir folder;
    const QString path = folder.path() + QStringLiteral("/TesselVoice/settings.json");
    // Beside the lone half: an escaped backslash before "ud800", and a whole pair.
    writeFile(
        path,
        R"({"tesselvoice.saved_identity":"te\\ud800st\ud800\ud83d\ude00","tesselvoice.desktop_hotkey":"\udc00{}"})");
    auto state = stateOver(folder.path());
    runFlow(state->_loadSavedIdentity());
    EXPECT_EQ(state->identityController().text(), QString::fromUtf8("te\\ud800st\xEF\xBF\xBD\xF0\x9F\x98\x80"));
    EXPECT_TRUE(state->rememberIdentity());
    // A stored hotkey that is a text but not one of a binding gives the default one.
    state->_loadSavedHotKey();
    ASSERT_TRUE(waitUntil([&] { return state->hotKey().has_value(); }));
    EXPECT_EQ(state->hotKey()->keyName(), QStringLiteral("keyG"));
    state->dispose();
}

TEST(DesktopSettingsFile, AFileNestedPastTheLimitReadsAsBrokenWithoutRecursingOverIt)
{
    QTemporaryDir folder;
    const QString path = folder.path() + QStringLiteral("/settings.json");
    const auto nested = [](int levels) { return QByteArray(levels, '[') + QByteArray(levels, ']'); };
    // 100,000 arrays under an unknown key: read, copied and compared without meeting the depth.
    writeFile(path, R"({"tesselvoice.saved_identity":"tester","x":)" + nested(100000) + "}");
    const DesktopSettings deep = runFlow(readDesktopSettings(path));
    EXPECT_TRUE(deep.empty());
    const DesktopSettings copy = deep;
    EXPECT_EQ(copy, deep);

    // The file's object and 64 levels in all are read; one more is broken.
    writeFile(path, R"({"x":)" + nested(63) + "}");
    EXPECT_EQ(runFlow(readDesktopSettings(path)).dump(), R"({"x":)" + nested(63).toStdString() + "}");
    writeFile(path, R"({"x":{"y":)" + nested(63) + "}}");
    EXPECT_TRUE(runFlow(readDesktopSettings(path)).empty());
}

// A settings file that is a FIFO: nothing ever writes into it, so a plain open would wait for
// good, and the program's exit with it. The page starts up over it in a process of its own
// (this program again, with TV_FIFO_APPDATA set), which must end by itself.
TEST(DesktopSettingsFile, AFifoReadsAsNoFileAndDoesNotHoldTheExit)
{
    if (const QString appData = qEnvironmentVariable("TV_FIFO_APPDATA"); !appData.isEmpty()) {
        auto state = stateOver(appData);
        // What start-up runs, without waiting for either.
        state->_loadSavedIdentity();
        state->_loadSavedHotKey();
        ASSERT_TRUE(waitUntil([&] { return state->hotKey().has_value(); }));
        EXPECT_EQ(state->hotKey()->keyName(), QStringLiteral("keyG"));
        EXPECT_FALSE(state->rememberIdentity());
        state->dispose();
        return; // the process ends after this, with the application and its thread pools
    }

    QTemporaryDir folder;
    ASSERT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("TesselVoice")));
    const QString path = folder.path() + QStringLiteral("/TesselVoice/settings.json");
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);

    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    child.setArguments({QStringLiteral("--gtest_filter=DesktopSettingsFile.AFifoReadsAsNoFileAndDoesNotHoldTheExit")});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TV_FIFO_APPDATA"), folder.path());
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start();
    const bool ended = child.waitForFinished(60000);
    if (!ended) {
        child.kill();
        child.waitForFinished();
    }
    ASSERT_TRUE(ended) << "the program did not end";
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);

    // The next write puts a regular file in its place.
    auto state = stateOver(folder.path());
    state->identityController().setText(QStringLiteral("tester"));
    runFlow(state->_toggleRememberIdentity());
    EXPECT_EQ(contentOf(path), R"({"tesselvoice.saved_identity":"tester"})");
    state->dispose();
}

} // namespace
} // namespace tesselvoice::test
