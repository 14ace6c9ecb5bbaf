#pragma once

// The desktop settings as the program's flows use them: typed values under the program's own keys,
// each change one read-modify-write cycle of the file under its update lock. Everything else the
// file holds (other keys, values the map keeps as bytes) is carried along by every rewrite.

#include "app/hotkeys/desktop_settings.h"
#include "app/hotkeys/hot_key_binding.h"

#include <QCoroTask>
#include <QHash>
#include <QString>

#include <functional>
#include <optional>

namespace tesselvoice {

inline constexpr const char* kSavedIdentityKey = "tesselvoice.saved_identity";
inline constexpr const char* kDesktopHotKeyKey = "tesselvoice.desktop_hotkey";
inline constexpr const char* kDesktopHotKeyModeKey = "tesselvoice.desktop_hotkey_mode";
inline constexpr const char* kPlayerAudioKey = "tesselvoice.player_audio";

/// What the microphone hotkey does: switch the microphone on and off, or hold it on while held.
enum class HotKeyMode { Toggle, PushToTalk };

/// One player's own loudness as stored: a gain from 0.0 to 2.0 and a mute.
struct StoredPlayerAudio {
    double gain = 1.0;
    bool muted = false;
    bool operator==(const StoredPlayerAudio&) const = default;
};

/// The program's own values as one read of the file found them.
struct StoredSettings {
    /// The remembered player ID as typed; none when absent.
    std::optional<QString> savedIdentity;
    /// The file holds something other than a text under the remembered ID's key.
    bool savedIdentityNotText = false;
    /// The binding; none when absent or not a binding's stored form.
    std::optional<HotKeyBinding> hotKey;
    /// The file holds something other than a text under the hotkey's key.
    bool hotKeyNotText = false;
    /// "push_to_talk" reads as push-to-talk; missing or anything else as toggle.
    HotKeyMode hotKeyMode = HotKeyMode::Toggle;
    /// Normalised player ID → their settings. An entry that is not an object reads as the
    /// default (and is not listed); a gain that is not a number reads as 1.0, one out of range is
    /// brought into 0.0 to 2.0, and a mute that is not true or false reads as not muted.
    QHash<QString, StoredPlayerAudio> playerAudio;
};

class DesktopSettingsStore {
public:
    explicit DesktopSettingsStore(DesktopSettingsLocation location) : m_location(std::move(location)) {}

    [[nodiscard]] QString filePath() const { return m_location.filePath(); }
    /// Held by every read-modify-write cycle from its read to its write. A flow that must hold it
    /// across waits of its own (the hotkey save asks the host first) takes it here and hands the
    /// guard to the setter.
    [[nodiscard]] SettingsUpdateLock& lock() { return m_lock; }

    /// Reads the file (a problem reads as an empty file) and takes the program's values from it.
    QCoro::Task<StoredSettings> load();
    /// The program's values in a map as read from the file.
    [[nodiscard]] static StoredSettings parse(const DesktopSettings& settings);

    /// Remembers the player ID, or with none forgets it.
    QCoro::Task<> setSavedIdentity(std::optional<QString> identity);
    /// Stores the binding; the caller holds the lock (`held`).
    QCoro::Task<> setHotKey(const SettingsUpdateLock::Guard& held, HotKeyBinding binding);
    /// Stores the binding and its mode in one write; the caller holds the lock (`held`).
    QCoro::Task<> setHotKey(const SettingsUpdateLock::Guard& held, HotKeyBinding binding, HotKeyMode mode);
    QCoro::Task<> setHotKeyMode(HotKeyMode mode);
    /// Stores these players' settings (normalised ID → settings), leaving every other player's
    /// entry as the file has it; a default setting removes the player's entry.
    QCoro::Task<> setPlayerAudio(QHash<QString, StoredPlayerAudio> changes);

    /// One read-modify-write cycle under the lock: `change` edits the map as read.
    QCoro::Task<> update(std::function<void(DesktopSettings&)> change);
    /// The same, for a caller that holds the lock already.
    QCoro::Task<> update(const SettingsUpdateLock::Guard& held, std::function<void(DesktopSettings&)> change);

private:
    DesktopSettingsLocation m_location;
    SettingsUpdateLock m_lock;
};

} // namespace tesselvoice
