// The typed settings store over a temporary folder: its values go into the file and come back, an
// older file without the newer keys reads as the defaults, a broken value under a key of its own
// reads as the default and loses nothing else, and writers that overlap keep each other's changes.

#include "app/hotkeys/settings_store.h"
#include "tests/support/flow.h"
#include "tests/support/qt_printers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tesselvoice::test {
namespace {

// Member order matters here: the store's initializer calls folder.path(), so the folder is built
// first, and it is destroyed last, after the store. Declaring a StoreFolder gives a test settings
// of its own, which disappear with it.
struct StoreFolder {
    QTemporaryDir folder;
    DesktopSettingsStore store{DesktopSettingsLocation{folder.path(), {}}};

    [[nodiscard]] QString path() const { return store.filePath(); }
    // Puts raw bytes into the settings file without going through the store or its lock, replacing
    // what was there. The ASSERT inside leaves only this helper when it fails, and the calling
    // test carries on.
    void write(const QByteArray& content) const
    {
        // The settings file may sit in a subfolder that does not exist yet, and QFile creates no
        // folders when it opens a file.
        QDir().mkpath(QFileInfo(path()).absolutePath());
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // A file that cannot be opened and an empty file both come back as an empty array.
    [[nodiscard]] QByteArray content() const
    {
        QFile file(path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

TEST(SettingsStore, EveryValueGoesIntoTheFileAndComesBack)
{
    StoreFolder folder;
    const auto binding = HotKeyBinding::defaultBinding();
    // The leading space is deliberate: the identity must come back exactly as given, neither
    // trimmed nor regrouped.
    runFlow(folder.store.setSavedIdentity(QStringLiteral(" 123456789")));
    // setHotKey takes the lock's guard from its caller, so the test needs a coroutine to acquire
    // it. The lambda object lives until the end of this statement, which keeps its captured
    // references valid while runFlow drives the coroutine.
    runFlow([&]() -> QCoro::Task<> {
        auto guard = co_await folder.store.lock().acquire();
        co_await folder.store.setHotKey(guard, binding);
    }());
    runFlow(folder.store.setHotKeyMode(HotKeyMode::PushToTalk));
    // Three players go in and two come back: the third has the default values, so no entry is
    // stored for it.
    runFlow(folder.store.setPlayerAudio({{QStringLiteral("987654321"), {0.5, false}},
                                         {QStringLiteral("111222333"), {2.0, true}},
                                         {QStringLiteral("444555666"), {}}}));

    const StoredSettings stored = runFlow(folder.store.load());
    EXPECT_EQ(stored.savedIdentity, QStringLiteral(" 123456789"));
    EXPECT_EQ(stored.hotKey, binding);
    EXPECT_EQ(stored.hotKeyMode, HotKeyMode::PushToTalk);
    EXPECT_EQ(stored.playerAudio.size(), 2);
    EXPECT_EQ(stored.playerAudio.value(QStringLiteral("987654321")), (StoredPlayerAudio{0.5, false}));
    EXPECT_EQ(stored.playerAudio.value(QStringLiteral("111222333")), (StoredPlayerAudio{2.0, true}));

    // The new keys are nested values, not JSON text; a default setting is not written at all.
    const QByteArray content = folder.content();
    EXPECT_TRUE(content.contains(R"("tesselvoice.desktop_hotkey_mode":"push_to_talk")")) << content.constData();
    // The two literals join into one exact text, so this also fixes the order of the players
    // (111222333 first, although it was passed second) and the spelling of a whole gain as 2.0.
    EXPECT_TRUE(content.contains(R"("tesselvoice.player_audio":{"111222333":{"gain":2.0,"muted":true},)"
                                 R"("987654321":{"gain":0.5,"muted":false}})"))
        << content.constData();

    // Back to the defaults: the entries go, and so does the key once empty.
    runFlow(folder.store.setHotKeyMode(HotKeyMode::Toggle));
    runFlow(folder.store.setPlayerAudio({{QStringLiteral("987654321"), {}}, {QStringLiteral("111222333"), {}}}));
    EXPECT_EQ(runFlow(folder.store.load()).hotKeyMode, HotKeyMode::Toggle);
    // Checked in the file's text because load() returns an empty map both for a missing key and
    // for an empty object.
    EXPECT_FALSE(folder.content().contains("tesselvoice.player_audio")) << folder.content().constData();
}

TEST(SettingsStore, AnOlderFileWithoutTheNewKeysReadsAsTheDefaults)
{
    StoreFolder folder;
    // The hot key here is JSON text inside a string, hence the escaped quotes, while the mode and
    // player keys are absent.
    folder.write(R"({"tesselvoice.saved_identity":"123-456-789","tesselvoice.desktop_hotkey":"{\"key\":\"KeyH\"}"})");
    const StoredSettings stored = runFlow(folder.store.load());
    EXPECT_EQ(stored.savedIdentity, QStringLiteral("123-456-789"));
    EXPECT_EQ(stored.hotKeyMode, HotKeyMode::Toggle);
    EXPECT_TRUE(stored.playerAudio.isEmpty());
}

// One row of the table below: the raw JSON placed under one key, and the mode and players that
// load() must then return.
struct BrokenCase {
    const char* name;
    QByteArray value; // under the key named below
    const char* key;
    HotKeyMode mode;
    QHash<QString, StoredPlayerAudio> players; // what reads back
};

TEST(SettingsStore, ABrokenValueUnderANewKeyReadsAsTheDefaultAndAWriteLosesNothingElse)
{
    // In the last row, gain 9 is brought down to 2.0 and -3 up to 0.0, and a missing "muted" reads
    // as false. Entries a, b and f have no usable values and are absent from the result, without
    // affecting their neighbours.
    const BrokenCase cases[] = {
        {"mode not a text", "7", "tesselvoice.desktop_hotkey_mode", HotKeyMode::Toggle, {}},
        {"mode unknown", R"("hold")", "tesselvoice.desktop_hotkey_mode", HotKeyMode::Toggle, {}},
        {"mode in capitals", R"("PUSH_TO_TALK")", "tesselvoice.desktop_hotkey_mode", HotKeyMode::Toggle, {}},
        {"players not an object", R"([{"gain":0.5}])", "tesselvoice.player_audio", HotKeyMode::Toggle, {}},
        {"players a text", R"("{\"1\":{}}")", "tesselvoice.player_audio", HotKeyMode::Toggle, {}},
        {"entries of every kind",
         R"({"a":"loud","b":{"gain":"x","muted":1},"c":{"gain":9,"muted":true},)"
         R"("d":{"gain":-3},"e":{"gain":0.25},"f":null})",
         "tesselvoice.player_audio",
         HotKeyMode::Toggle,
         {{QStringLiteral("c"), {2.0, true}},
          {QStringLiteral("d"), {0.0, false}},
          {QStringLiteral("e"), {0.25, false}}}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        StoreFolder folder;
        // The broken member stands between intact ones, so losses on either side show up. 1e400 is
        // beyond the range of a double, so it survives a rewrite only if its original text is
        // kept.
        folder.write(R"({"other":{"x":[1,2]},")" + QByteArray(row.key) + R"(":)" + row.value +
                     R"(,"tesselvoice.saved_identity":"123-456-789","big":1e400})");
        const StoredSettings stored = runFlow(folder.store.load());
        EXPECT_EQ(stored.hotKeyMode, row.mode);
        EXPECT_EQ(stored.playerAudio, row.players);
        EXPECT_EQ(stored.savedIdentity, QStringLiteral("123-456-789"));

        // Writing another player keeps every other member, and the entries already there.
        runFlow(folder.store.setPlayerAudio({{QStringLiteral("z"), {0.5, true}}}));
        const QByteArray content = folder.content();
        // Comparing the text rather than parsed values also catches reordered or reformatted
        // members.
        EXPECT_TRUE(content.startsWith(R"({"other":{"x":[1,2]},)")) << content.constData();
        EXPECT_TRUE(content.contains(R"("tesselvoice.saved_identity":"123-456-789","big":1e400)"))
            << content.constData();
        // The write merges by player: the last row ends with c, d, e and z, the others with z
        // alone.
        auto expected = row.players;
        expected.insert(QStringLiteral("z"), {0.5, true});
        EXPECT_EQ(runFlow(folder.store.load()).playerAudio, expected);
    }
}

TEST(SettingsStore, OverlappingWritersKeepEachOthersChanges)
{
    StoreFolder folder;
    folder.write(R"({"kept":1})");
    // A QCoro task starts running when it is called, so all five writers are under way before the
    // loop below waits for the first.
    std::vector<QCoro::Task<>> writers;
    writers.push_back(folder.store.setSavedIdentity(QStringLiteral("123-456-789")));
    writers.push_back(folder.store.setPlayerAudio({{QStringLiteral("1"), {0.5, false}}}));
    writers.push_back(folder.store.setHotKeyMode(HotKeyMode::PushToTalk));
    writers.push_back(folder.store.setPlayerAudio({{QStringLiteral("2"), {1.5, true}}}));
    // Player 1 is written twice, 0.5 and then 0.75. The later call must win, and player 2, written
    // in between, must stay.
    writers.push_back(folder.store.setPlayerAudio({{QStringLiteral("1"), {0.75, false}}}));
    for (auto& writer : writers)
        runFlow(std::move(writer));
    // Once every writer has finished, none may still hold the lock.
    EXPECT_FALSE(folder.store.lock().held());

    const StoredSettings stored = runFlow(folder.store.load());
    EXPECT_EQ(stored.savedIdentity, QStringLiteral("123-456-789"));
    EXPECT_EQ(stored.hotKeyMode, HotKeyMode::PushToTalk);
    EXPECT_EQ(stored.playerAudio, (QHash<QString, StoredPlayerAudio>{{QStringLiteral("1"), {0.75, false}},
                                                                     {QStringLiteral("2"), {1.5, true}}}));
    // The member the store does not know must outlast all five rewrites and keep its place at the
    // front.
    EXPECT_TRUE(folder.content().startsWith(R"({"kept":1,)"));
}

} // namespace
} // namespace tesselvoice::test
