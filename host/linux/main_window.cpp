#include "host/linux/main_window.h"

#include <QEvent>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>

#include <algorithm>

namespace tesselvoice::host {

MainWindow::MainWindow(engine::EngineProject project, QString title, QSize logicalSize)
    : m_project(std::move(project)), m_title(std::move(title)), m_logicalSize(logicalSize)
{
}

MainWindow::~MainWindow()
{
    close();
}

bool MainWindow::open()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double scale = engine::ViewController::monitorDpi(screen) / 96.0;
    // At a large scale the logical size can be more than the screen holds (1280 x 720 at 2 is
    // 2560 x 1440): the window then takes the screen's free area, without the panels.
    const QSize logical = screen ? m_logicalSize.boundedTo(screen->availableGeometry().size()) : m_logicalSize;
    m_controller = std::make_unique<engine::ViewController>(static_cast<int>(logical.width() * scale),
                                                            static_cast<int>(logical.height() * scale), m_project);
    if (!m_controller->hasEngine() || !m_controller->hasView()) {
        m_error = m_controller->errorString();
        m_controller.reset();
        return false;
    }
    QQuickWindow* view = m_controller->view();
    view->setTitle(m_title);
    view->installEventFilter(this);

    registerNativePlugins(*m_controller);
    m_hotkeys = std::make_unique<HotkeyBridge>(m_controller->messenger());

    // Shown only once a frame exists, so the window never appears empty.
    m_controller->setNextFrameCallback([this] {
        if (!m_controller)
            return;
        m_controller->view()->show();
        m_controller->view()->requestActivate();
        emit shown();
    });
    m_controller->setStartFailedCallback([this] {
        m_error = m_controller->errorString();
        emit failed();
    });
    m_controller->forceRedraw();
    return true;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (!m_frameFitted && m_controller && watched == m_controller->view() && event->type() == QEvent::Expose &&
        m_controller->view()->isExposed()) {
        // The window manager has framed the window by the time it is first exposed.
        m_frameFitted = true;
        QMetaObject::invokeMethod(
            this, [this] { fitFrameToScreen(); }, Qt::QueuedConnection);
    }
    if (m_controller && watched == m_controller->view() && event->type() == QEvent::Close) {
        // Tear down after the close event has been handled, not inside it.
        QMetaObject::invokeMethod(
            this, [this] { close(); }, Qt::QueuedConnection);
    }
    // A font change needs nothing from this window: Qt tells the view itself, and the engine's font
    // reload (what the Windows host does on WM_FONTCHANGE) would only send the view the same event
    // again, and so on without end.
    return QObject::eventFilter(watched, event);
}

void MainWindow::fitFrameToScreen()
{
    // The first size fits the screen's free area, but the window manager's frame comes on top of
    // it (at a scale of 1.5, 1280 x 720 is the whole 1920 x 1080 screen): then the client gives
    // way so that title bar and borders are on the screen too.
    if (!m_controller)
        return;
    QQuickWindow* view = m_controller->view();
    const QScreen* screen = view->screen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    const QMargins frame = view->frameMargins();
    if (available.contains(view->frameGeometry()))
        return;
    const QSize client = view->size().boundedTo(available.size().shrunkBy(frame));
    const QSize outer = client.grownBy(frame);
    const QPoint at = view->framePosition();
    view->resize(client);
    view->setFramePosition({std::clamp(at.x(), available.left(), available.left() + available.width() - outer.width()),
                            std::clamp(at.y(), available.top(),
                                       available.top() + available.height() - outer.height())});
}

void MainWindow::close()
{
    if (!m_controller)
        return;
    m_controller->view()->removeEventFilter(this);
    m_controller->shutDownModule(); // what the module says on its way out still reaches the bridge
    m_hotkeys.reset();              // releases the hotkey
    m_controller.reset();           // shuts the engine down
    emit closed();
}

} // namespace tesselvoice::host
