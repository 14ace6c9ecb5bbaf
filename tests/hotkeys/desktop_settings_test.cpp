// Where the settings file lives, from the environment, and how odd files read.

#include "app/hotkeys/desktop_settings.h"
#include "tests/support/flow.h"
#include "tests/support/qt_printers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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

} // namespace
} // namespace tesselvoice::test
