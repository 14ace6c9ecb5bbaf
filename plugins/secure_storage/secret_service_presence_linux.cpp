#include "plugins/secure_storage/secret_service_presence.h"

#include <QCoroSignal>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QLibrary>

namespace tesselvoice::secure_storage {
namespace {

const QString kSecrets = QStringLiteral("org.freedesktop.secrets");

class DBusServiceWatch final : public ServiceWatch {
public:
    DBusServiceWatch() : m_watcher(kSecrets, QDBusConnection::sessionBus(), QDBusServiceWatcher::WatchForOwnerChange)
    {
        // A name taken where it had no owner is a daemon starting (a call may start one); any
        // owner letting it go is the daemon ending or being replaced. Nothing is asked of the bus
        // here, so making a watch never waits.
        connect(&m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this](const QString&, const QString& oldOwner, const QString&) {
                    if (!oldOwner.isEmpty())
                        emit gone();
                });
    }

private:
    QDBusServiceWatcher m_watcher;
};

/// Calls the service without starting it (a call that found no daemon would otherwise start one).
QCoro::Task<QDBusMessage> call(QDBusMessage message, std::chrono::milliseconds timeout)
{
    message.setAutoStartService(false);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return QDBusMessage::createError(QStringLiteral("org.freedesktop.DBus.Error.Disconnected"), QString());
    QDBusPendingCallWatcher watcher(bus.asyncCall(message, static_cast<int>(timeout.count())));
    if (!watcher.isFinished())
        co_await qCoro(&watcher, &QDBusPendingCallWatcher::finished);
    co_return watcher.reply();
}

} // namespace

std::unique_ptr<ServiceWatch> ServiceWatch::start()
{
    return std::make_unique<DBusServiceWatch>();
}

QCoro::Task<bool> serviceAnswers(std::chrono::milliseconds timeout)
{
    const QDBusMessage reply =
        co_await call(QDBusMessage::createMethodCall(kSecrets, QStringLiteral("/org/freedesktop/secrets"),
                                                     QStringLiteral("org.freedesktop.DBus.Peer"),
                                                     QStringLiteral("Ping")),
                      timeout);
    if (reply.type() == QDBusMessage::ReplyMessage)
        co_return true;
    // No Secret Service on the bus (QtKeychain may be talking to KWallet, which has prompts of
    // its own), or no bus: there is no one to ask, and only a daemon that does not answer counts.
    const QString error = reply.errorName();
    co_return error == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
        error == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
        error == QLatin1String("org.freedesktop.DBus.Error.Disconnected");
}

QCoro::Task<bool> lockedAway(QString service, QString key, std::chrono::milliseconds timeout)
{
    if (key.isEmpty()) {
        QDBusMessage get =
            QDBusMessage::createMethodCall(kSecrets, QStringLiteral("/org/freedesktop/secrets/aliases/default"),
                                           QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get.setArguments({QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("Locked")});
        const QDBusMessage reply = co_await call(get, timeout);
        co_return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
            reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
    }
    // QtKeychain keeps an entry with the attributes "user" (the key) and "server" (the service).
    QDBusMessage search =
        QDBusMessage::createMethodCall(kSecrets, QStringLiteral("/org/freedesktop/secrets"),
                                       QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    static const bool registered = [] {
        qDBusRegisterMetaType<QMap<QString, QString>>();
        return true;
    }();
    Q_UNUSED(registered);
    const QMap<QString, QString> attributes{{QStringLiteral("user"), key}, {QStringLiteral("server"), service}};
    search.setArguments({QVariant::fromValue(attributes)});
    const QDBusMessage reply = co_await call(search, timeout);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        co_return false;
    co_return !qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1)).isEmpty();
}

void forgetServiceSession()
{
    // libsecret keeps one proxy of the service, with its session, for the process; a session of a
    // daemon that has gone is unknown to the next one. The library is the one QtKeychain loaded.
    using Disconnect = void (*)();
    static const auto disconnect =
        reinterpret_cast<Disconnect>(QLibrary::resolve(QStringLiteral("secret-1"), 0, "secret_service_disconnect"));
    if (disconnect)
        disconnect();
}

} // namespace tesselvoice::secure_storage
