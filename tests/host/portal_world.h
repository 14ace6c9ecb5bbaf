#pragma once

// The desktop portal for the Linux host's tests: the real xdg-desktop-portal frontend on the test's
// private session bus (tests/support/with_session_bus.sh), with portal_test_backend.py behind it
// as the desktop, chosen the way the frontend chooses backends: a .portal file in the folder of
// XDG_DESKTOP_PORTAL_DIR whose UseIn names XDG_CURRENT_DESKTOP.

#include <QDBusMessage>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

namespace tesselvoice::test {

class PortalWorld {
public:
    PortalWorld();
    ~PortalWorld();
    PortalWorld(const PortalWorld&) = delete;
    PortalWorld& operator=(const PortalWorld&) = delete;

    /// The test's desktop on the bus; true once it has its name.
    bool startDesktop();
    /// The frontend; `withDesktop` false gives one that finds no backend for GlobalShortcuts and
    /// so offers no such interface. True once it has its name.
    bool startFrontend(bool withDesktop = true);
    /// The frontend killed, as a crash would end it; true once its name is gone from the bus.
    bool stopFrontend();

    /// A call to the desktop's test interface; a failed call fails the test.
    QDBusMessage control(const QString& method, const QList<QVariant>& arguments = {});
    /// The desktop's answer to the next bindings: the portal's response code, and the trigger it
    /// gives instead of the one asked for (empty: the one asked for).
    void setBindAnswer(uint response, const QString& trigger = {});
    /// Every call the frontend made of the desktop, oldest first ("CreateSession <session>",
    /// "BindShortcuts <session> <id>|<description>|<preferred trigger>", "Close <session>").
    QStringList log();
    QStringList logged(const QString& prefix);
    /// The desktop presses the microphone shortcut; how many sessions it was pressed in.
    uint press();

private:
    QTemporaryDir m_dir;
    QTemporaryDir m_emptyDir;
    QProcess m_desktop;
    QProcess m_frontend;
};

} // namespace tesselvoice::test
