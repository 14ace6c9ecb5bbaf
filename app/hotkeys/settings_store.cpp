/*
 * Translates between the JSON map of the desktop settings file and the typed values the program
 * works with. Reading goes through load to parse, which replaces malformed values with defaults or
 * sets a flag instead of failing. Every setter hands a small edit to update, which reads the file
 * afresh, applies the edit and writes the whole map back, so keys the edit leaves alone survive.
 * The setters that take a guard rely on the caller's hold on the lock; the others acquire it
 * themselves.
 */
#include "app/hotkeys/settings_store.h"

#include <algorithm>
#include <cmath>

#include <QStringList>
#include <utility>

namespace tesselvoice {
namespace {

constexpr const char* kGain = "gain";
constexpr const char* kMuted = "muted";
constexpr double kMaxGain = 2.0;

// Each field falls back on its own: a bad gain still leaves a valid mute in effect, and the
// reverse.
StoredPlayerAudio playerAudioFrom(const DesktopSettings& entry)
{
    StoredPlayerAudio audio;
    if (const auto gain = entry.find(kGain); gain != entry.end() && gain->is_number()) {
        const double value = gain->get<double>();
        // A gain of 3.5 becomes 2.0 and -1 becomes 0.0. The finiteness test comes first because
        // clamp passes NaN through, and NaN would make the entry unequal even to itself.
        audio.gain = std::isfinite(value) ? std::clamp(value, 0.0, kMaxGain) : 1.0;
    }
    if (const auto muted = entry.find(kMuted); muted != entry.end() && muted->is_boolean())
        audio.muted = muted->get<bool>();
    return audio;
}

} // namespace

StoredSettings DesktopSettingsStore::parse(const DesktopSettings& settings)
{
    StoredSettings stored;
    if (const auto identity = settings.find(kSavedIdentityKey); identity != settings.end()) {
        if (identity->is_string())
            stored.savedIdentity = QString::fromStdString(identity->get<std::string>());
        else
            stored.savedIdentityNotText = true;
    }
    if (const auto hotKey = settings.find(kDesktopHotKeyKey); hotKey != settings.end()) {
        // The binding's stored form is kept as JSON text inside the file's JSON, as it always was.
        if (hotKey->is_string()) {
            // With exceptions off, malformed text yields a discarded value instead of a throw, so
            // a damaged binding does not stop the other settings from being read.
            const auto value =
                DesktopSettings::parse(hotKey->get_ref<const std::string&>(), nullptr, /*allow_exceptions=*/false);
            stored.hotKey = HotKeyBinding::fromStoredValue(value);
        } else {
            stored.hotKeyNotText = true;
        }
    }
    if (const auto mode = settings.find(kDesktopHotKeyModeKey);
        mode != settings.end() && mode->is_string() && mode->get_ref<const std::string&>() == "push_to_talk")
        stored.hotKeyMode = HotKeyMode::PushToTalk;
    if (const auto players = settings.find(kPlayerAudioKey); players != settings.end() && players->is_object()) {
        for (const auto& [key, entry] : players->items()) {
            if (!entry.is_object())
                continue;
            const StoredPlayerAudio audio = playerAudioFrom(entry);
            // A player missing from the result therefore has gain 1.0 and is not muted.
            if (audio != StoredPlayerAudio{})
                stored.playerAudio.insert(QString::fromStdString(key), audio);
        }
    }
    return stored;
}

QCoro::Task<StoredSettings> DesktopSettingsStore::load()
{
    const DesktopSettings settings = co_await readDesktopSettings(filePath());
    co_return parse(settings);
}

QCoro::Task<> DesktopSettingsStore::update(std::function<void(DesktopSettings&)> change)
{
    // The guard lives in this coroutine's frame, so the lock stays held until the write below has
    // finished.
    auto guard = co_await m_lock.acquire();
    co_await update(guard, std::move(change));
}

QCoro::Task<> DesktopSettingsStore::update(const SettingsUpdateLock::Guard& /*held*/,
                                           std::function<void(DesktopSettings&)> change)
{
    // If the edit throws, the write is not reached.
    const QString path = filePath();
    DesktopSettings settings = co_await readDesktopSettings(path);
    change(settings);
    co_await writeDesktopSettings(path, std::move(settings));
}

QCoro::Task<> DesktopSettingsStore::setSavedIdentity(std::optional<QString> identity)
{
    // Capturing the parameter by reference works because this frame stays suspended, and alive,
    // until the update completes.
    co_await update([&identity](DesktopSettings& settings) {
        if (identity)
            settings[kSavedIdentityKey] = identity->toStdString();
        else
            settings.erase(kSavedIdentityKey);
    });
}

QCoro::Task<> DesktopSettingsStore::setHotKey(const SettingsUpdateLock::Guard& held, HotKeyBinding binding)
{
    co_await update(held, [&binding](DesktopSettings& settings) {
        settings[kDesktopHotKeyKey] = binding.storedForm().dump();
    });
}

namespace {
void storeHotKeyMode(DesktopSettings& settings, HotKeyMode mode)
{
    settings[kDesktopHotKeyModeKey] = mode == HotKeyMode::PushToTalk ? "push_to_talk" : "toggle";
}
} // namespace

QCoro::Task<> DesktopSettingsStore::setHotKey(const SettingsUpdateLock::Guard& held, HotKeyBinding binding,
                                              HotKeyMode mode)
{
    co_await update(held, [&binding, mode](DesktopSettings& settings) {
        settings[kDesktopHotKeyKey] = binding.storedForm().dump();
        storeHotKeyMode(settings, mode);
    });
}

QCoro::Task<> DesktopSettingsStore::setHotKeyMode(HotKeyMode mode)
{
    co_await update([mode](DesktopSettings& settings) { storeHotKeyMode(settings, mode); });
}

QCoro::Task<> DesktopSettingsStore::setPlayerAudio(QHash<QString, StoredPlayerAudio> changes)
{
    co_await update([&changes](DesktopSettings& settings) {
        // Indexing creates a null entry when the key is absent, which the next check turns into an
        // object.
        auto& players = settings[kPlayerAudioKey];
        if (!players.is_object())
            players = DesktopSettings::object(); // what was there was no list of players' settings
        // New players go in the order of their IDs, so that the same changes always write the same file.
        QStringList keys = changes.keys();
        keys.sort();
        for (const QString& id : keys) {
            const StoredPlayerAudio audio = changes.value(id);
            const std::string key = id.toStdString();
            // Compared before clamping: gain 1.0 unmuted is erased, while 3.0 is stored as 2.0.
            if (audio == StoredPlayerAudio{}) {
                players.erase(key);
                continue;
            }
            players[key] = DesktopSettings{{kGain, std::clamp(audio.gain, 0.0, kMaxGain)}, {kMuted, audio.muted}};
        }
        // Also removes the object created above when no player ended up in it.
        if (players.empty())
            settings.erase(kPlayerAudioKey);
    });
}

} // namespace tesselvoice
