#pragma once

// The desktop settings file: one small JSON object per user holding the remembered player ID and
// the microphone hotkey, read and written whole. Writes replace the file atomically (a temporary
// file beside it, renamed over it), so a crash or a full disk leaves the old content in place.
// Read-modify-write cycles take the file's update lock, so overlapping writers run one after
// the other and none drops another's change.

#include <nlohmann/json.hpp>

#include <QCoroTask>
#include <QString>

#include <coroutine>
#include <deque>
#include <memory>
#include <optional>

namespace tesselvoice {

/// The settings map: the file's object with its entries in file order, new keys at the end. A
/// member the map cannot hold as the file wrote it is kept as bytes (a binary value, which no JSON
/// text reads as): its value's text, or the whole member when its key could not be read, under a
/// key no file's key reads as. The writer puts those bytes back where they were.
using DesktopSettings = nlohmann::ordered_json;

/// Where the settings file lives, from the environment read at start-up.
struct DesktopSettingsLocation {
    /// The value of APPDATA; none or empty: not set.
    std::optional<QString> appData;
    /// The base folder when APPDATA is not set: on Windows the working directory, elsewhere the
    /// user's configuration folder ($XDG_CONFIG_HOME, else ~/.config).
    QString fallbackFolder;

    /// From this process's environment.
    [[nodiscard]] static DesktopSettingsLocation fromEnvironment();
    /// The file's path: the base folder, then "TesselVoice", then "settings.json", joined with the
    /// platform's separator (a backslash on Windows) and not otherwise normalised. Empty when
    /// neither folder is known (a location nobody filled in).
    [[nodiscard]] QString filePath() const;
};

/// Serialises the read-modify-write cycles of the settings file. A cycle holds a Guard from its
/// read to its last change; the next waiting cycle resumes when the guard goes.
class SettingsUpdateLock {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(SettingsUpdateLock* lock) : m_lock(lock) {}
        Guard(Guard&& other) noexcept : m_lock(std::exchange(other.m_lock, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept
        {
            release();
            m_lock = std::exchange(other.m_lock, nullptr);
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }
        void release();

    private:
        SettingsUpdateLock* m_lock = nullptr;
    };

    struct Awaiter {
        SettingsUpdateLock& lock;
        bool await_ready();
        void await_suspend(std::coroutine_handle<> waiter) { lock.m_waiters.push_back(waiter); }
        Guard await_resume() { return Guard(&lock); }
    };

    /// `co_await lock.acquire()` gives a Guard once every earlier cycle has let go.
    [[nodiscard]] Awaiter acquire() { return Awaiter{*this}; }
    [[nodiscard]] bool held() const { return m_held; }

private:
    void unlock();

    bool m_held = false;
    std::deque<std::coroutine_handle<>> m_waiters;
};

/// What the microphone hotkey does: switch the microphone on or off with each press (the
/// default), or keep it on only while the key is held.
enum class HotKeyMode { Toggle, PushToTalk };

/// The mode under "tesselvoice.desktop_hotkey_mode": "push_to_talk" is push-to-talk; anything
/// else, or no entry (a file from before the choice existed), is toggle.
[[nodiscard]] HotKeyMode hotKeyModeIn(const DesktopSettings& settings);
/// Sets "tesselvoice.desktop_hotkey_mode" to "toggle" or "push_to_talk"; other keys stay as they are.
void setHotKeyModeIn(DesktopSettings& settings, HotKeyMode mode);

/// Reads the file; any problem (no file, not a regular file, unreadable, not UTF-8, not JSON, not
/// an object, nested deeper than 64 levels) gives an empty map. A member whose key or value the
/// map cannot hold as written (a number past a double's range, half a surrogate pair, an integer
/// past 64 bits) is kept as its bytes and written back as it was; only a text under one of the
/// program's own keys ("tesselvoice.saved_identity", "tesselvoice.desktop_hotkey") with half a
/// surrogate pair reads as a text instead, with U+FFFD in the half's place. The file is read on a
/// thread of its own, which the program's exit does not wait for.
QCoro::Task<DesktopSettings> readDesktopSettings(QString path);
/// Creates the folder and replaces the file with the map as compact UTF-8 JSON, in map order.
/// Throws ServiceError with the file system's reason when the folder or file cannot be written;
/// the old file is then left as it was.
QCoro::Task<> writeDesktopSettings(QString path, DesktopSettings settings);

} // namespace tesselvoice
