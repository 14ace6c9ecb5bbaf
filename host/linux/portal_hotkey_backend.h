#pragma once

// System-wide hotkeys on Wayland desktops, through the desktop portal's GlobalShortcuts interface
// (org.freedesktop.portal.GlobalShortcuts on org.freedesktop.portal.Desktop): one session for the
// run, one shortcut in it for the microphone, bound with the combination as its preferred trigger.
// The compositor may ask the player to confirm the binding and may give another trigger, so every
// binding is answered only when the portal's Response for it has come.

#include "host/common/hotkey_registration.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QDBusServiceWatcher;

namespace tesselvoice::host {

/// The combination of a "register" call in the portal's shortcut syntax ("CTRL+SHIFT+h", "g",
/// "F5", "Return"): modifiers first, then the key's keysym name. Empty for a key name the
/// module's table does not have.
[[nodiscard]] QString portalTriggerFor(const std::string& keyName, const std::vector<std::string>& modifierNames);

/// Whether a trigger as the desktop describes it ("Ctrl+H", "Shift + F5") is the combination that
/// was asked for in the portal's syntax: the same modifiers, in any order and under their usual
/// names, and the same key, letters in either case.
[[nodiscard]] bool sameTrigger(const QString& asked, const QString& described);

/// What one binding through the portal came to.
struct PortalBindResult {
    HotkeyAnswer answer;
    /// The trigger the desktop reports for the shortcut, when it is not the one asked for.
    QString differentTrigger;
    /// False when the portal turned out to have no GlobalShortcuts: nothing was asked of it, and
    /// the answer is the caller's to give.
    bool offered = true;
};

class PortalHotkeyBackend final : public QObject {
    Q_OBJECT
public:
    /// The shortcut's id within the session, and what the desktop shows the player for it.
    static constexpr const char* kShortcutId = "microphone";

    /// Talks to the portal on `bus`; `pressed` runs for each activation of the bound shortcut,
    /// `released` for its deactivation (also when the binding goes while it is active).
    PortalHotkeyBackend(QDBusConnection bus, std::function<void()> pressed, std::function<void()> released);
    /// Closes the session; a binding still waiting for the portal is answered as failed.
    ~PortalHotkeyBackend() override;
    PortalHotkeyBackend(const PortalHotkeyBackend&) = delete;
    PortalHotkeyBackend& operator=(const PortalHotkeyBackend&) = delete;

    /// Binds the microphone shortcut with `preferredTrigger`, making the session first when there
    /// is none. The first bind asks the portal whether it offers GlobalShortcuts, version 1 or
    /// later; without it every bind ends not offered. Binds and closes are worked through one
    /// after another, in the order they were asked for; `done` runs once for each.
    void bind(const QString& preferredTrigger, std::function<void(PortalBindResult)> done);
    /// Closes the session: the binding goes with it, and the next bind makes a new one.
    void close();

    /// Whether the portal offers GlobalShortcuts, once it has been asked (by the first bind).
    [[nodiscard]] std::optional<bool> offered() const { return m_offered; }
    /// Whether the shortcut is bound now: the last bind succeeded and its session is still open.
    [[nodiscard]] bool bound() const { return m_bound; }

private slots:
    void onResponse(uint code, const QVariantMap& results, const QDBusMessage& message);
    void onActivated(const QDBusObjectPath& session, const QString& shortcutId, qulonglong timestamp,
                     const QVariantMap& options);
    void onDeactivated(const QDBusObjectPath& session, const QString& shortcutId, qulonglong timestamp,
                       const QVariantMap& options);
    void onSessionClosed(const QVariantMap& details, const QDBusMessage& message);

private:
    using Answered = std::function<void(std::optional<uint> code, const QVariantMap& results, const QString& failure)>;
    struct Request {
        QString path;
        Answered answered;
    };

    struct Job {
        bool close = false;
        QString trigger;
        std::function<void(PortalBindResult)> done;
    };

    void runNext();
    void finishJob(PortalBindResult result);
    void runBind();
    void probe();
    void sendBind();
    /// Calls a portal method that answers with a Request object, and hands on its Response.
    void request(const QString& method, const QList<QVariant>& arguments, const QString& token, Answered answered);
    void answerRequest(std::optional<uint> code, const QVariantMap& results, const QString& failure);
    void portalGone();
    void dropSession();
    /// The shortcut is not held any more: the release is reported if its press was.
    void endActivation();
    [[nodiscard]] QString nextToken();
    [[nodiscard]] QString requestPath(const QString& token) const;

    QDBusConnection m_bus;
    std::function<void()> m_pressed;
    std::function<void()> m_released;
    bool m_active = false; ///< activated and not deactivated yet
    std::unique_ptr<QDBusServiceWatcher> m_portalWatch;
    std::optional<bool> m_offered;
    bool m_listening = false;
    std::deque<Job> m_jobs;
    std::optional<Job> m_job;
    std::optional<Request> m_request;
    QString m_session;
    bool m_bound = false;
    unsigned m_tokenCount = 0;
};

} // namespace tesselvoice::host
