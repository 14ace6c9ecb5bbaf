/*
 * Runs two child processes on the session bus: a Python script acting as the desktop, and the
 * portal frontend that finds it through a generated .portal file. Starting or stopping the
 * frontend returns only after waiting for its bus name to appear or vanish, so a caller can act on
 * the result. Everything a test asks of the desktop goes through one blocking D-Bus call, and the
 * log and press helpers unpack its reply.
 */
#include "tests/host/portal_world.h"

#include "tests/support/flow.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace tesselvoice::test {
namespace {
const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kDesktop = QStringLiteral("org.freedesktop.impl.portal.desktop.tesselvoicetest");
const QString kDesktopName = QStringLiteral("tesselvoice-test");

bool onBus(const QString& name)
{
    // A failed query yields a default-constructed value, so it counts as not registered and the
    // waits simply keep polling.
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value();
}
} // namespace

PortalWorld::PortalWorld()
{
    // Written before any frontend starts; m_emptyDir gets no such file, which is how a frontend
    // without a backend is made.
    QFile portal(m_dir.filePath(QStringLiteral("tesselvoice-test.portal")));
    if (portal.open(QIODevice::WriteOnly)) {
        portal.write("[portal]\nDBusName=" + kDesktop.toUtf8() +
                     "\nInterfaces=org.freedesktop.impl.portal.GlobalShortcuts;\nUseIn=" + kDesktopName.toUtf8() +
                     "\n");
    }
}

PortalWorld::~PortalWorld()
{
    stopFrontend();
    m_desktop.kill();
    m_desktop.waitForFinished(5000);
}

bool PortalWorld::startDesktop()
{
    m_desktop.setProcessChannelMode(QProcess::ForwardedChannels);
    m_desktop.start(QStringLiteral(TV_SYSTEM_PYTHON), {QStringLiteral(TV_PORTAL_TEST_DESKTOP), kDesktop});
    return waitUntil([] { return onBus(kDesktop); });
}

bool PortalWorld::startFrontend(bool withDesktop)
{
    // Starts from the inherited environment, so the child keeps the session bus address and
    // differs only in the two variables below.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DESKTOP_PORTAL_DIR"), withDesktop ? m_dir.path() : m_emptyDir.path());
    environment.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), kDesktopName);
    m_frontend.setProcessEnvironment(environment);
    // Its warnings about the portals it has no backend for are noise here.
    m_frontend.setStandardOutputFile(QProcess::nullDevice());
    m_frontend.setStandardErrorFile(QProcess::nullDevice());
    m_frontend.start(QStringLiteral(TV_PORTAL_FRONTEND), {});
    return waitUntil([] { return onBus(kPortal); });
}

bool PortalWorld::stopFrontend()
{
    if (m_frontend.state() == QProcess::NotRunning)
        return true;
    m_frontend.kill();
    m_frontend.waitForFinished(5000);
    // The process ending and the bus dropping its name are separate events. Without this wait, a
    // following startFrontend could take the old name for the new process.
    return waitUntil([] { return !onBus(kPortal); });
}

QDBusMessage PortalWorld::control(const QString& method, const QList<QVariant>& arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kDesktop, QStringLiteral("/org/freedesktop/portal/desktop"),
                                                       QStringLiteral("org.tesselvoice.TestDesktop"), method);
    call.setArguments(arguments);
    // Blocks without running the event loop, so signals the call sets off reach this process's
    // handlers only later; tests wait for those separately.
    QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    EXPECT_NE(reply.type(), QDBusMessage::ErrorMessage)
        << method.toStdString() << ": " << reply.errorMessage().toStdString();
    return reply;
}

void PortalWorld::setBindAnswer(uint response, const QString& trigger)
{
    control(QStringLiteral("SetBindAnswer"), {response, trigger});
}

QStringList PortalWorld::log()
{
    const QDBusMessage reply = control(QStringLiteral("Log"));
    return reply.arguments().isEmpty() ? QStringList{} : reply.arguments().front().toStringList();
}

QStringList PortalWorld::logged(const QString& prefix)
{
    QStringList found;
    for (const QString& line : log()) {
        if (line.startsWith(prefix))
            found.append(line);
    }
    return found;
}

uint PortalWorld::press()
{
    const QDBusMessage reply = control(QStringLiteral("Press"), {QStringLiteral("microphone")});
    return reply.arguments().isEmpty() ? 0 : reply.arguments().front().toUInt();
}

} // namespace tesselvoice::test
