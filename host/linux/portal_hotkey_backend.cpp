/*
 * Binds one system-wide shortcut through the desktop portal on D-Bus and turns the portal's
 * signals into the pressed and released callbacks. Binds and closes are queued as jobs and run one
 * at a time: a bind first reads the interface's version, then opens a session if none is held,
 * then sends BindShortcuts, each step going on from the answer to the one before. Both portal
 * calls share a single request slot, and their outcome comes as a Response signal on a path made
 * from a token. Losing the session or the portal itself ends a held press and clears the binding.
 */
#include "host/linux/portal_hotkey_backend.h"

#include "host/common/hotkey_keys.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

#include <algorithm>
#include <set>
#include <utility>

namespace {
// One entry of a(sa{sv}): a shortcut's id and its properties.
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};
using PortalShortcuts = QList<PortalShortcut>;

// Writes the fields in the order of the D-Bus signature (sa{sv}), id before properties; operator>>
// below must read them in the same order.
QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut)
{
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}
} // namespace

Q_DECLARE_METATYPE(PortalShortcut)
Q_DECLARE_METATYPE(PortalShortcuts)

namespace tesselvoice::host {
namespace {
const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kDesktopPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kShortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString kSessionInterface = QStringLiteral("org.freedesktop.portal.Session");
// GlobalShortcuts as xdg-desktop-portal 1.16 first offered it: CreateSession, BindShortcuts,
// Activated and Deactivated, which is all of it this uses.
constexpr uint kFirstVersion = 1;

const char* const kGone = "The desktop portal stopped before it answered";

// Gives the key in the portal's spelling, or an empty string for a key it has no name for, which
// portalTriggerFor() passes on. Letters become lower case, since keysym names tell 'k' from 'K'.
// Function keys are counted from kVkF1: kVkF1 + 4 gives "F5".
QString portalKeyName(std::uint32_t virtualKey)
{
    if (virtualKey >= 'A' && virtualKey <= 'Z')
        return QString(QChar(static_cast<char16_t>(virtualKey - 'A' + 'a')));
    if (virtualKey >= '0' && virtualKey <= '9')
        return QString(QChar(static_cast<char16_t>(virtualKey)));
    if (virtualKey >= kVkF1 && virtualKey <= kVkF24)
        return QStringLiteral("F%1").arg(virtualKey - kVkF1 + 1);
    switch (virtualKey) {
    case kVkSpace:
        return QStringLiteral("space");
    case kVkReturn:
        return QStringLiteral("Return");
    case kVkEscape:
        return QStringLiteral("Escape");
    case kVkTab:
        return QStringLiteral("Tab");
    default:
        return {};
    }
}

// A trigger's parts under one spelling: the modifiers as a set, and the key in lower case.
struct TriggerParts {
    std::set<QString> modifiers;
    QString key;
    bool operator==(const TriggerParts&) const = default;
};

// Splits at '+', drops blank pieces and takes the last one as the key, the rest as modifiers.
// "Control + Super + K" becomes {ctrl, logo} with key "k". The set makes the order of modifiers
// irrelevant, and text with no pieces gives empty parts.
TriggerParts triggerParts(const QString& trigger)
{
    TriggerParts parts;
    QStringList pieces;
    for (const QString& piece : trigger.split(QLatin1Char('+'))) {
        if (const QString trimmed = piece.trimmed().toLower(); !trimmed.isEmpty())
            pieces.append(trimmed);
    }
    if (pieces.isEmpty())
        return parts;
    parts.key = pieces.takeLast();
    if (parts.key == u"enter")
        parts.key = QStringLiteral("return");
    else if (parts.key == u"esc")
        parts.key = QStringLiteral("escape");
    for (const QString& piece : pieces) {
        if (piece == u"control")
            parts.modifiers.insert(QStringLiteral("ctrl"));
        else if (piece == u"meta" || piece == u"super" || piece == u"win")
            parts.modifiers.insert(QStringLiteral("logo"));
        else
            parts.modifiers.insert(piece);
    }
    return parts;
}

// Takes a handle sent either as an object path or as a plain string and gives the same text for
// both, so that it can be compared with the path of a signal.
QString textOf(const QVariant& value)
{
    if (value.metaType() == QMetaType::fromType<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

// The second member, the trigger the desktop chose instead, stays empty: it has a meaning just for
// a success.
PortalBindResult failed(const QString& message)
{
    return {HotkeyAnswer::error("register_failed", message.toStdString()), {}};
}

QString refusal(uint code)
{
    // The portal's codes: 1 the player cancelled, 2 the desktop ended it another way (refused it).
    if (code == 1)
        return QStringLiteral("The desktop did not bind this hotkey: the request was cancelled");
    return QStringLiteral("The desktop did not bind this hotkey: the request was refused");
}
} // namespace

// Builds the preferred trigger, modifiers first: the key 'K' with the control and shift flags
// gives "CTRL+SHIFT+k" in whatever order the names came. An unsupported key gives an empty string,
// which the bridge answers with "unsupported_key".
QString portalTriggerFor(const std::string& keyName, const std::vector<std::string>& modifierNames)
{
    const QString key = portalKeyName(virtualKeyForKeyName(keyName));
    if (key.isEmpty())
        return {};
    const std::uint32_t flags = modifierFlagsForNames(modifierNames);
    QString trigger;
    // In the order the hotkey dialog lists them.
    for (const auto& [flag, name] : {std::pair{kModControl, "CTRL"}, std::pair{kModAlt, "ALT"},
                                     std::pair{kModShift, "SHIFT"}, std::pair{kModWin, "LOGO"}}) {
        if (flags & flag)
            trigger += QLatin1String(name) + QLatin1Char('+');
    }
    return trigger + key;
}

// "CTRL+SHIFT+k" and "Shift+Control+K" are the same trigger. A description with other words in it,
// such as "Press Ctrl+K", counts as different, as "press ctrl" is then taken for a modifier.
bool sameTrigger(const QString& asked, const QString& described)
{
    return triggerParts(asked) == triggerParts(described);
}

PortalHotkeyBackend::PortalHotkeyBackend(QDBusConnection bus, std::function<void()> pressed,
                                         std::function<void()> released)
    : m_bus(std::move(bus)), m_pressed(std::move(pressed)), m_released(std::move(released)),
      m_portalWatch(std::make_unique<QDBusServiceWatcher>(kPortal, m_bus, QDBusServiceWatcher::WatchForOwnerChange))
{
    // Both the entry and the list need their D-Bus signature registered before a list can be sent
    // in a call or read from a reply.
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<PortalShortcuts>();
    // The slots below are found by the type names in their signatures, which Qt knows only once
    // each type has been registered: until then the first connect of a process fails.
    qRegisterMetaType<QDBusObjectPath>();
    qRegisterMetaType<QDBusMessage>();
    // Just this connection's result is kept: without Activated a binding would be of no use and
    // runBind() refuses it, while a missing Deactivated still leaves the presses.
    m_listening = m_bus.connect(kPortal, kDesktopPath, kShortcutsInterface, QStringLiteral("Activated"), this,
                                SLOT(onActivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    m_bus.connect(kPortal, kDesktopPath, kShortcutsInterface, QStringLiteral("Deactivated"), this,
                  SLOT(onDeactivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    // The frontend going away takes its sessions with it. A first start (D-Bus activation) comes
    // with no earlier owner and changes nothing.
    QObject::connect(m_portalWatch.get(), &QDBusServiceWatcher::serviceOwnerChanged, this,
                     [this](const QString&, const QString& oldOwner, const QString&) {
                         if (!oldOwner.isEmpty())
                             portalGone();
                     });
}

// Answers the running job and the waiting ones as failed, so that no caller's reply is left open,
// then closes the session without waiting for the portal.
PortalHotkeyBackend::~PortalHotkeyBackend()
{
    const PortalBindResult closing = failed(QStringLiteral("The program is closing"));
    // Moved aside before the callbacks run. m_job stays set meanwhile, so a bind() made from the
    // running job's callback is queued and starts nothing.
    std::deque<Job> waiting = std::exchange(m_jobs, {});
    if (m_job && m_job->done)
        m_job->done(closing);
    for (Job& job : waiting) {
        if (job.done)
            job.done(closing);
    }
    m_job.reset();
    m_request.reset();
    if (!m_session.isEmpty())
        m_bus.send(QDBusMessage::createMethodCall(kPortal, m_session, kSessionInterface, QStringLiteral("Close")));
}

// Asks for the interface's version property. An error, such as no portal on the bus, counts as not
// offered. The result stays in m_offered, so later binds skip this step.
void PortalHotkeyBackend::probe()
{
    QDBusMessage get =
        QDBusMessage::createMethodCall(kPortal, kDesktopPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                       QStringLiteral("Get"));
    get.setArguments({kShortcutsInterface, QStringLiteral("version")});
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(get), this);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *call;
        m_offered = !reply.isError() && reply.value().variant().toUInt() >= kFirstVersion;
        // The job that needed the answer is still in m_job; this second pass finds m_offered set
        // and goes on.
        runBind();
    });
}

// The callback may run before bind() returns, for instance when the portal is already known to
// lack the interface and no other job is running.
void PortalHotkeyBackend::bind(const QString& preferredTrigger, std::function<void(PortalBindResult)> done)
{
    m_jobs.push_back({false, preferredTrigger, std::move(done)});
    runNext();
}

// The release and the end of the binding take effect at once; closing the session waits its turn
// in the queue. A bind still under way may set m_bound again when it is answered, but the queued
// close then runs after it and clears it.
void PortalHotkeyBackend::close()
{
    endActivation();
    m_bound = false;
    m_jobs.push_back({true, {}, {}});
    runNext();
}

// A set m_job marks the queue as busy. A close completes here, so the loop goes on to the next
// job; a bind waits for the portal, and finishJob() calls back in when it ends.
void PortalHotkeyBackend::runNext()
{
    while (!m_job && !m_jobs.empty()) {
        m_job = std::move(m_jobs.front());
        m_jobs.pop_front();
        if (!m_job->close) {
            runBind();
            return;
        }
        if (!m_session.isEmpty())
            m_bus.send(QDBusMessage::createMethodCall(kPortal, m_session, kSessionInterface, QStringLiteral("Close")));
        dropSession();
        m_job.reset();
    }
}

// The job is taken out before its callback runs, so a bind() made inside the callback can start
// the next job at once. The runNext() after it then finds m_job set and does nothing.
void PortalHotkeyBackend::finishJob(PortalBindResult result)
{
    std::optional<Job> job = std::exchange(m_job, std::nullopt);
    if (job && job->done)
        job->done(std::move(result));
    runNext();
}

void PortalHotkeyBackend::runBind()
{
    if (!m_offered) {
        probe();
        return;
    }
    if (!m_listening) {
        finishJob(failed(QStringLiteral("The desktop portal's shortcut presses cannot be received")));
        return;
    }
    // This result makes the bridge fall back to its own registration with the system's grabber,
    // where a failed() result would be sent on as the error.
    if (!*m_offered) {
        PortalBindResult result;
        result.offered = false;
        finishJob(result);
        return;
    }
    // Until the portal says otherwise, the earlier binding is not in force: a refusal leaves none.
    m_bound = false;
    if (!m_session.isEmpty()) {
        sendBind();
        return;
    }
    // The two tokens name different objects: one the request whose Response is awaited, the other
    // the session to be created.
    const QString sessionToken = nextToken();
    const QString token = nextToken();
    const QVariantMap options{{QStringLiteral("handle_token"), token},
                              {QStringLiteral("session_handle_token"), sessionToken}};
    request(QStringLiteral("CreateSession"), {options}, token,
            [this](std::optional<uint> code, const QVariantMap& results, const QString& failure) {
                // No code means that no Response came: the call itself failed or the portal went
                // away, and the text says which. A code other than 0 is the portal's own refusal.
                if (!code) {
                    finishJob(failed(failure));
                    return;
                }
                const QString session = textOf(results.value(QStringLiteral("session_handle")));
                if (*code != 0 || session.isEmpty()) {
                    finishJob(failed(QStringLiteral("The desktop portal did not open a shortcut session")));
                    return;
                }
                m_session = session;
                m_bus.connect(kPortal, m_session, kSessionInterface, QStringLiteral("Closed"), this,
                              SLOT(onSessionClosed(QVariantMap, QDBusMessage)));
                sendBind();
            });
}

// Needs a bind job in m_job and an open session. The trigger is copied into the callback for
// comparison with what the desktop reports.
void PortalHotkeyBackend::sendBind()
{
    const QString asked = m_job->trigger;
    const PortalShortcuts shortcuts{{QString::fromLatin1(kShortcutId),
                                     {{QStringLiteral("description"), QStringLiteral("Bật/tắt microphone")},
                                      {QStringLiteral("preferred_trigger"), asked}}}};
    const QString token = nextToken();
    const QVariantMap options{{QStringLiteral("handle_token"), token}};
    request(QStringLiteral("BindShortcuts"),
            {QVariant::fromValue(QDBusObjectPath(m_session)), QVariant::fromValue(shortcuts), QString(), options},
            token, [this, asked](std::optional<uint> code, const QVariantMap& results, const QString& failure) {
                if (!code) {
                    finishJob(failed(failure));
                    return;
                }
                if (*code != 0) {
                    finishJob(failed(refusal(*code)));
                    return;
                }
                PortalBindResult result{HotkeyAnswer::success(), {}};
                // Code 0 without a "shortcuts" entry still counts as bound. When the list is
                // there, it must name this shortcut, or the bind fails.
                if (const auto given = results.find(QStringLiteral("shortcuts")); given != results.end()) {
                    const auto list = qdbus_cast<PortalShortcuts>(*given);
                    const auto ours = std::find_if(list.begin(), list.end(), [](const PortalShortcut& shortcut) {
                        return shortcut.id == QLatin1String(kShortcutId);
                    });
                    if (ours == list.end()) {
                        finishJob(failed(QStringLiteral("The desktop did not bind this hotkey")));
                        return;
                    }
                    // Asked for "CTRL+k" and told "Ctrl+Alt+K", the result carries the latter,
                    // which the bridge passes on as "systemTrigger". An empty or equal description
                    // leaves it empty.
                    const QString described = ours->properties.value(QStringLiteral("trigger_description")).toString();
                    if (!described.trimmed().isEmpty() && !sameTrigger(asked, described))
                        result.differentTrigger = described.trimmed();
                }
                // Set before finishJob(), which may run a queued close: that close must have the
                // last word on m_bound.
                m_bound = true;
                finishJob(std::move(result));
            });
}

// There is one slot, so a request must be answered before the next is made; a second one would
// overwrite the first one's callback. The job queue keeps to this, as a job makes its calls one
// after the other.
void PortalHotkeyBackend::request(const QString& method, const QList<QVariant>& arguments, const QString& token,
                                  Answered answered)
{
    // Subscribed before the call, at the path the portal derives from the token, so that a Response
    // sent before the call's own reply is not missed.
    const QString path = requestPath(token);
    m_request = Request{path, std::move(answered)};
    m_bus.connect(kPortal, path, kRequestInterface, QStringLiteral("Response"), this,
                  SLOT(onResponse(uint, QVariantMap, QDBusMessage)));
    QDBusMessage call = QDBusMessage::createMethodCall(kPortal, kDesktopPath, kShortcutsInterface, method);
    call.setArguments(arguments);
    // The reply to this call carries just the request's path, or an error. The outcome itself
    // comes later with Response.
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, path](QDBusPendingCallWatcher* pending) {
        pending->deleteLater();
        // Response may have come before this reply, and the slot may already hold the next
        // request. The path tells them apart, as each has its own token.
        if (!m_request || m_request->path != path)
            return;
        const QDBusPendingReply<QDBusObjectPath> reply = *pending;
        if (reply.isError()) {
            answerRequest(std::nullopt, {},
                          reply.error().type() == QDBusError::ServiceUnknown
                              ? QStringLiteral("The desktop portal is not running")
                              : QStringLiteral("The desktop portal refused the call: ") + reply.error().message());
            return;
        }
        // A portal older than the token scheme answers with a path of its own.
        if (const QString given = reply.value().path(); given != path) {
            m_bus.disconnect(kPortal, path, kRequestInterface, QStringLiteral("Response"), this,
                             SLOT(onResponse(uint, QVariantMap, QDBusMessage)));
            m_request->path = given;
            m_bus.connect(kPortal, given, kRequestInterface, QStringLiteral("Response"), this,
                          SLOT(onResponse(uint, QVariantMap, QDBusMessage)));
        }
    });
}

// Ends the waiting request, whether by a Response, a failed call or the loss of the portal. With
// none waiting it does nothing, so portalGone() need not check.
void PortalHotkeyBackend::answerRequest(std::optional<uint> code, const QVariantMap& results, const QString& failure)
{
    if (!m_request)
        return;
    Request request = std::move(*m_request);
    // Emptied before the callback, because the answer to CreateSession sends BindShortcuts at once
    // and fills the slot again; clearing it afterwards would lose that request.
    m_request.reset();
    m_bus.disconnect(kPortal, request.path, kRequestInterface, QStringLiteral("Response"), this,
                     SLOT(onResponse(uint, QVariantMap, QDBusMessage)));
    request.answered(code, results, failure);
}

void PortalHotkeyBackend::onResponse(uint code, const QVariantMap& results, const QDBusMessage& message)
{
    if (m_request && message.path() == m_request->path)
        answerRequest(code, results, {});
}

void PortalHotkeyBackend::onActivated(const QDBusObjectPath& session, const QString& shortcutId, qulonglong,
                                      const QVariantMap&)
{
    // m_bound is also false between close() and the end of the session, and while a new bind
    // awaits its answer: presses that still arrive then are dropped.
    if (!m_bound || session.path() != m_session || shortcutId != QLatin1String(kShortcutId))
        return;
    // Each activation is a press: a desktop that never says Deactivated must not lose presses.
    m_active = true;
    m_pressed();
}

void PortalHotkeyBackend::onDeactivated(const QDBusObjectPath& session, const QString& shortcutId, qulonglong,
                                        const QVariantMap&)
{
    // m_bound is left out of this test on purpose of the held key: a new bind clears it while the
    // key may still be down, and the release must get through.
    if (session.path() == m_session && shortcutId == QLatin1String(kShortcutId))
        endActivation();
}

// Deactivated, close() and the loss of the session all end a press here. The flag is cleared
// before the callback, so a press is released once however many of them follow.
void PortalHotkeyBackend::endActivation()
{
    if (!std::exchange(m_active, false))
        return;
    m_released();
}

void PortalHotkeyBackend::onSessionClosed(const QVariantMap&, const QDBusMessage& message)
{
    // The desktop ended the session (the player revoked it): the binding is gone, and the next
    // bind makes a new session.
    if (message.path() == m_session)
        dropSession();
}

void PortalHotkeyBackend::portalGone()
{
    // Before the request is answered, since that answer can start the next queued bind, which must
    // not find the dead session and use it.
    dropSession();
    answerRequest(std::nullopt, {}, QString::fromLatin1(kGone));
}

// Clears this side's state and sends the portal nothing; runNext() sends Close itself. The path is
// needed to disconnect, so it is cleared after that.
void PortalHotkeyBackend::dropSession()
{
    endActivation(); // its Deactivated will not come any more
    if (!m_session.isEmpty()) {
        m_bus.disconnect(kPortal, m_session, kSessionInterface, QStringLiteral("Closed"), this,
                         SLOT(onSessionClosed(QVariantMap, QDBusMessage)));
    }
    m_session.clear();
    m_bound = false;
}

// The counter makes each token new for this object, giving "tesselvoice1", then "tesselvoice2", so
// a late Response to an old request does not match the current path.
QString PortalHotkeyBackend::nextToken()
{
    return QStringLiteral("tesselvoice%1").arg(++m_tokenCount);
}

// For the unique name ":1.42" and the token "tesselvoice3" this gives
// "/org/freedesktop/portal/desktop/request/1_42/tesselvoice3".
QString PortalHotkeyBackend::requestPath(const QString& token) const
{
    // The portal's rule: the caller's unique name without its colon, dots made underscores.
    QString sender = m_bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

} // namespace tesselvoice::host
