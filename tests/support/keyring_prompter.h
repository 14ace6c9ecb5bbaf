#pragma once

// The other peers of a test's private gnome-keyring: a prompter that the daemon asks when a
// locked collection is to be opened (it answers as a player would, or holds its prompt open), and
// the daemon's own controls (lock, unlock, the process to stop or kill).

#include <QDBusVirtualObject>
#include <QString>

#include <optional>

namespace tesselvoice::test {

/// Takes gnome-keyring's prompter name on the session bus, so the daemon's unlock prompts come
/// here instead of to a window. The name is let go when this goes.
class KeyringPrompter final : public QDBusVirtualObject {
public:
    enum class Answer {
        Dismiss, ///< the player closes the prompt without unlocking
        Hold,    ///< the prompt stays open: no answer comes
    };

    explicit KeyringPrompter(Answer answer);
    ~KeyringPrompter() override;
    KeyringPrompter(const KeyringPrompter&) = delete;
    KeyringPrompter& operator=(const KeyringPrompter&) = delete;

    /// How the prompts from now on are answered.
    void setAnswer(Answer answer) { m_answer = answer; }
    /// Whether the name was taken (no other prompter had it).
    [[nodiscard]] bool registered() const { return m_registered; }
    /// How many prompts the daemon has shown.
    [[nodiscard]] int prompts() const { return m_prompts; }

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    Answer m_answer;
    bool m_registered = false;
    int m_prompts = 0;
};

/// The daemon serving the Secret Service on the session bus, and what a test does to it.
namespace keyring {

/// The process that owns the Secret Service name; none when nobody does.
std::optional<qint64> daemonPid();
/// Locks the "login" collection; false when the daemon refused.
bool lock();
/// Unlocks the "login" collection with the test keyring's password, no prompt involved.
bool unlock();
/// Whether the "login" collection is locked (none when the daemon does not say).
std::optional<bool> locked();

} // namespace keyring

} // namespace tesselvoice::test
