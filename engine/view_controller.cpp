#include "engine/view_controller.h"

#include "engine/engine.h"

#include <QEvent>
#include <QFont>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QScreen>
#include <QTimer>

namespace tesselvoice::engine {

ViewController::ViewController(int physicalWidth, int physicalHeight, const EngineProject& project)
    : m_engine(std::make_unique<Engine>(project))
{
    if (physicalWidth <= 0 || physicalHeight <= 0) {
        m_error = QStringLiteral("view size must be positive");
        m_engine.reset();
        return;
    }
    m_view = std::make_unique<QQuickWindow>();
    const qreal ratio = m_view->devicePixelRatio() > 0 ? m_view->devicePixelRatio() : 1.0;
    m_view->resize(qRound(physicalWidth / ratio), qRound(physicalHeight / ratio));
    m_view->setColor(Qt::black);
    QObject::connect(m_view.get(), &QQuickWindow::frameSwapped, m_view.get(), [this] { fireNextFrame(); });

    m_engine->setStartFailedHandler([this] {
        m_error = m_engine->errorString();
        m_failed = true;
        m_nextFrame = {};
        if (auto callback = std::exchange(m_startFailed, {}))
            callback();
    });
    if (!m_engine->start(m_view.get())) {
        m_error = m_engine->errorString();
        m_engine.reset();
        m_view.reset();
    }
}

ViewController::~ViewController()
{
    shutDownModule();
    m_engine.reset();
    m_view.reset();
}

void ViewController::shutDownModule()
{
    if (m_engine)
        m_engine->shutdown();
}

bool ViewController::hasEngine() const
{
    return m_engine != nullptr;
}
bool ViewController::hasView() const
{
    return m_view != nullptr;
}

WId ViewController::nativeWindow() const
{
    return m_view ? m_view->winId() : 0;
}

std::optional<std::intptr_t> ViewController::handleTopLevelWindowProc(void*, unsigned, std::uintptr_t, std::intptr_t)
{
    return std::nullopt;
}

void ViewController::reloadSystemFonts()
{
    // The platform plug-in refreshes its font database on a font change. Every window then hears
    // of it as of a change of the application font, so that its items resolve their fonts anew
    // (setting the same application font again would tell nobody: Qt sends nothing when it is equal).
    QEvent fontChange(QEvent::ApplicationFontChange);
    QGuiApplication::sendEvent(qGuiApp, &fontChange);
    if (m_view) {
        // Qt relays it to top-level windows only; embedded in the host's own window, the view is not one.
        if (!m_view->isTopLevel()) {
            QEvent toView(QEvent::ApplicationFontChange);
            QCoreApplication::sendEvent(m_view.get(), &toView);
        }
        m_view->update();
    }
}

void ViewController::setNextFrameCallback(std::function<void()> callback)
{
    m_nextFrame = std::move(callback);
}

void ViewController::setStartFailedCallback(std::function<void()> callback)
{
    m_startFailed = std::move(callback);
}

void ViewController::forceRedraw()
{
    if (!m_view || m_failed)
        return;
    // Queued behind the module's root, which is built on the loop's next turn.
    QTimer::singleShot(0, m_view.get(), [this] {
        if (m_failed)
            return;
        if (m_view->isExposed()) {
            m_view->update();
            return;
        }
        // A hidden view draws into an offscreen target, so the window can be shown with a frame.
        (void)m_view->grabWindow();
        fireNextFrame();
    });
}

void ViewController::fireNextFrame()
{
    if (m_failed)
        return;
    if (auto callback = std::exchange(m_nextFrame, {}))
        callback();
}

PluginRegistrar ViewController::registrarForPlugin(const QString& pluginName) const
{
    return PluginRegistrar(pluginName, m_engine->hostMessenger(), m_engine->hostServices());
}

BinaryMessenger& ViewController::messenger() const
{
    return m_engine->hostMessenger();
}

void ViewController::selectSceneGraph(bool userChoseBackend)
{
    // Set through the API, the software backend would win over the user's QT_QUICK_BACKEND.
    if (!userChoseBackend)
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

double ViewController::monitorDpi(const QScreen* screen)
{
    return screen ? 96.0 * screen->devicePixelRatio() : 96.0;
}

} // namespace tesselvoice::engine
