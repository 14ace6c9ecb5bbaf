/*
 * Plays the prompter's side of gnome-keyring's prompt exchange on the session bus and, separately,
 * sends the Secret Service daemon direct calls. The daemon's prompt requests arrive in
 * handleMessage(), which replies to each at once and then, where an answer is due, calls back the
 * object path the daemon passed as first argument. The functions in the keyring namespace work the
 * other way round: they block on a call to the daemon and turn an error reply into false or none.
 * They need no KeyringPrompter object.
 */
#include "tests/support/keyring_prompter.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

namespace tesselvoice::test {
namespace {

const QString kPrompterName = QStringLiteral("org.gnome.keyring.SystemPrompter");
const QString kPrompterPath = QStringLiteral("/org/gnome/keyring/Prompter");
const QString kPrompterInterface = QStringLiteral("org.gnome.keyring.internal.Prompter");
const QString kCallbackInterface = QStringLiteral("org.gnome.keyring.internal.Prompter.Callback");

const QString kSecrets = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString kLogin = QStringLiteral("/org/freedesktop/secrets/collection/login");
// with_keyring.sh's password for the "login" keyring.
const QByteArray kPassword = QByteArrayLiteral("tesselvoice-test");

/// Calls the daemon's prompt callback at `path` of `peer`; the answer is not waited for.
void callBack(const QDBusConnection& connection, const QString& peer, const QString& path, const QString& method,
              const QVariantList& arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(peer, path, kCallbackInterface, method);
    call.setArguments(arguments);
    // The copy is needed because asyncCall() is not const; copies of a QDBusConnection share one
    // underlying connection.
    QDBusConnection(connection).asyncCall(call);
}

QDBusMessage callService(const QString& path, const QString& interface, const QString& method,
                         const QVariantList& arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kSecrets, path, interface, method);
    // Without this the bus could launch a new daemon to serve the call, hiding that the test had
    // stopped or killed the old one.
    call.setAutoStartService(false);
    call.setArguments(arguments);
    // Waits at most 5000 ms without running the event loop. A time-out comes back as an error
    // message, so callers test the reply's type.
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
}

} // namespace

KeyringPrompter::KeyringPrompter(Answer answer) : m_answer(answer)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The object goes up before the name, so whoever sees the name finds the path answering. If
    // the path cannot be registered, the name is not requested.
    m_registered = bus.registerVirtualObject(kPrompterPath, this) && bus.registerService(kPrompterName);
}

KeyringPrompter::~KeyringPrompter()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterService(kPrompterName);
    bus.unregisterObject(kPrompterPath);
}

QString KeyringPrompter::introspect(const QString& /*path*/) const
{
    return {};
}

bool KeyringPrompter::handleMessage(const QDBusMessage& message, const QDBusConnection& connection)
{
    // False leaves the message to Qt, which answers it with an error.
    if (message.interface() != kPrompterInterface || message.arguments().isEmpty())
        return false;
    const QString callback = message.arguments().constFirst().value<QDBusObjectPath>().path();
    const QString peer = message.service();
    // The reply goes out before any callback, so the daemon sees its request finished first.
    QDBusConnection(connection).send(message.createReply());
    const QVariantList nothing{QString(), QVariantMap(), QString()};
    if (message.member() == QLatin1String("BeginPrompting")) {
        // Ready for the daemon's first prompt.
        callBack(connection, peer, callback, QStringLiteral("PromptReady"), nothing);
    } else if (message.member() == QLatin1String("PerformPrompt")) {
        // Counted under either answer. With Hold no callback follows, and a later setAnswer() does
        // not answer a prompt already held.
        ++m_prompts;
        if (m_answer == Answer::Dismiss)
            callBack(connection, peer, callback, QStringLiteral("PromptReady"),
                     {QStringLiteral("no"), QVariantMap(), QString()});
    } else if (message.member() == QLatin1String("StopPrompting")) {
        callBack(connection, peer, callback, QStringLiteral("PromptDone"), {});
    }
    return true;
}

namespace keyring {

std::optional<qint64> daemonPid()
{
    const auto reply = QDBusConnection::sessionBus().interface()->servicePid(kSecrets);
    if (!reply.isValid())
        return std::nullopt;
    return static_cast<qint64>(reply.value());
}

bool lock()
{
    const QDBusMessage reply =
        callService(kServicePath, QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"),
                    {QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(kLogin)})});
    return reply.type() == QDBusMessage::ReplyMessage;
}

bool unlock()
{
    // A session without transport encryption: the password crosses the test's private bus.
    const QDBusMessage opened =
        callService(kServicePath, QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("OpenSession"),
                    {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))});
    // A good reply carries two values: the negotiation output, unused for a plain session, then
    // the session's path.
    if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() != 2)
        return false;
    const QDBusObjectPath session = opened.arguments().at(1).value<QDBusObjectPath>();
    // The secret travels as one structure: session, cipher parameters (empty, as nothing is
    // encrypted), value and content type.
    QDBusArgument secret;
    secret.beginStructure();
    secret << session << QByteArray() << kPassword << QStringLiteral("text/plain");
    secret.endStructure();
    const QDBusMessage reply =
        callService(kServicePath, QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
                    QStringLiteral("UnlockWithMasterPassword"),
                    {QVariant::fromValue(QDBusObjectPath(kLogin)), QVariant::fromValue(secret)});
    return reply.type() == QDBusMessage::ReplyMessage;
}

std::optional<bool> locked()
{
    const QDBusMessage reply =
        callService(kLogin, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                    {QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("Locked")});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    // Properties.Get wraps its result in a D-Bus variant, which has to be unwrapped before the
    // boolean can be read.
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

} // namespace keyring

} // namespace tesselvoice::test
