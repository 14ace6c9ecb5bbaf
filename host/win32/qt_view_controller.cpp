// The embedding interface over the Qt engine (engine/), for the program itself. The engine's view
// is a QQuickWindow; it lives inside a plain child window of ours, which the host embeds and
// resizes like any other child, and which passes its size and focus on to the view.
#include "host/win32/embedding.h"

#include "engine/plugin_registrar.h"
#include "engine/view_controller.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>
#include <QWindow>

#include <shellscalingapi.h>

namespace tesselvoice::host::win32 {
namespace {

constexpr wchar_t kContainerClassName[] = L"TESSEL_VOICE_VIEW";

/// The host's messenger in front of the engine's: the same channels and bytes, in std types.
class MessengerAdapter final : public BinaryMessenger {
public:
    explicit MessengerAdapter(engine::BinaryMessenger& engine) : m_engine(engine) {}

    void send(const std::string& channel, const Bytes& message, BinaryReply reply) override
    {
        engine::BinaryMessenger::BinaryReply engineReply;
        if (reply) {
            engineReply = [reply = std::move(reply)](const QByteArray& answer) {
                reply(Bytes(answer.begin(), answer.end()));
            };
        }
        m_engine.send(QString::fromStdString(channel), toQt(message), std::move(engineReply));
    }

    void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override
    {
        if (!handler) {
            m_engine.setMessageHandler(QString::fromStdString(channel), {});
            return;
        }
        m_engine.setMessageHandler(
            QString::fromStdString(channel),
            [handler = std::move(handler)](const QByteArray& message, engine::BinaryMessenger::BinaryReply reply) {
                handler(Bytes(message.begin(), message.end()),
                        [reply = std::move(reply)](const Bytes& answer) { reply(toQt(answer)); });
            });
    }

private:
    static QByteArray toQt(const Bytes& bytes)
    {
        return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    }

    engine::BinaryMessenger& m_engine;
};

/// The child window the view lives in, and what it passes on to the view.
struct ViewContainer {
    HWND window = nullptr;
    engine::ViewController* controller = nullptr;

    void FitView() const
    {
        RECT frame{};
        GetClientRect(window, &frame);
        QQuickWindow* view = controller->view();
        const qreal ratio = view->devicePixelRatio() > 0 ? view->devicePixelRatio() : 1.0;
        view->setGeometry(0, 0, qRound((frame.right - frame.left) / ratio), qRound((frame.bottom - frame.top) / ratio));
    }
};

} // namespace

struct ViewController::Impl {
    std::unique_ptr<QGuiApplication> application;
    std::unique_ptr<engine::ViewController> controller;
    std::unique_ptr<MessengerAdapter> messenger;
    ViewContainer container;
    QWindow* foreignContainer = nullptr;
    std::unique_ptr<QTimer> deferredDeletes;
    std::string error; // the host's own reason, when the engine started but the embedding did not
};

namespace {

LRESULT CALLBACK ContainerProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept
{
    const auto* container = reinterpret_cast<const ViewContainer*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (container && container->controller && container->controller->view()) {
        switch (message) {
        case WM_SIZE:
            container->FitView();
            return 0;
        case WM_SETFOCUS:
            SetFocus(reinterpret_cast<HWND>(container->controller->view()->winId()));
            return 0;
        default:
            break;
        }
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

HWND CreateContainer(int width, int height)
{
    static const bool registered = [] {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = ContainerProcedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        windowClass.lpszClassName = kContainerClassName;
        return RegisterClassW(&windowClass) != 0;
    }();
    if (!registered)
        return nullptr;
    // A child from the start (parked under the message-only parent until it is embedded), so that
    // SetParent gives it a real parent without any change of style.
    return CreateWindowExW(0, kContainerClassName, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, width, height,
                           HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
}

} // namespace

void PluginRegistrarDeleter::operator()(engine::PluginRegistrar* registrar) const
{
    delete registrar;
}

ViewController::ViewController(int width, int height, const EngineProject& project) : m_impl(std::make_unique<Impl>())
{
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "tessel_voice";
        static char* argv[] = {name, nullptr};
        m_impl->application = std::make_unique<QGuiApplication>(argc, argv);
        QGuiApplication::setApplicationName(QStringLiteral("TesselVoice"));
        QGuiApplication::setApplicationDisplayName(QStringLiteral("Tessel Voice"));
        QGuiApplication::setQuitOnLastWindowClosed(false);
        engine::ViewController::selectSceneGraph(!qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") ||
                                                 !qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND"));
    }

    engine::EngineProject engineProject;
    engineProject.modulePath = QString::fromStdWString(project.modulePath);
    engineProject.assetFolder = QString::fromStdWString(project.assetFolder);
    engineProject.dataFolder =
        QString::fromStdWString(project.modulePath.substr(0, project.modulePath.find_last_of(L'\\')));
    // Qt carries its own ICU data; the project's ICU file is not read.
    for (const std::string& argument : project.entryArguments)
        engineProject.entryArguments << QString::fromStdString(argument);

    m_impl->controller = std::make_unique<engine::ViewController>(width, height, engineProject);
    if (!m_impl->controller->hasEngine() || !m_impl->controller->hasView())
        return;
    m_impl->messenger = std::make_unique<MessengerAdapter>(m_impl->controller->messenger());

    m_impl->container.window = CreateContainer(width, height);
    if (!m_impl->container.window) {
        m_impl->error = "the view's container window cannot be created";
        m_impl->controller.reset();
        return;
    }
    m_impl->container.controller = m_impl->controller.get();
    SetWindowLongPtrW(m_impl->container.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&m_impl->container));
    m_impl->foreignContainer = QWindow::fromWinId(reinterpret_cast<WId>(m_impl->container.window));
    QQuickWindow* view = m_impl->controller->view();
    view->setParent(m_impl->foreignContainer);
    m_impl->container.FitView();
    view->show();

    // The host runs its own message loop, not Qt's, and Qt deletes objects handed to deleteLater()
    // only when one of its own loops returns or when asked to: ask it, between events.
    m_impl->deferredDeletes = std::make_unique<QTimer>();
    m_impl->deferredDeletes->setInterval(250);
    QObject::connect(m_impl->deferredDeletes.get(), &QTimer::timeout,
                     [] { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); });
    m_impl->deferredDeletes->start();
}

ViewController::~ViewController()
{
    m_impl->deferredDeletes.reset();
    if (m_impl->controller && m_impl->controller->view())
        m_impl->controller->view()->setParent(nullptr);
    m_impl->messenger.reset();
    m_impl->container.controller = nullptr;
    m_impl->controller.reset();
    delete m_impl->foreignContainer;
    if (m_impl->container.window)
        DestroyWindow(m_impl->container.window);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_impl->application.reset();
}

void ViewController::ShutDownModule()
{
    if (m_impl->controller)
        m_impl->controller->shutDownModule();
}

bool ViewController::HasEngine() const
{
    return m_impl->controller && m_impl->controller->hasEngine();
}

bool ViewController::HasView() const
{
    return m_impl->controller && m_impl->controller->hasView() && m_impl->container.window;
}

std::string ViewController::ErrorString() const
{
    if (!m_impl->error.empty() || !m_impl->controller)
        return m_impl->error;
    return m_impl->controller->errorString().toStdString();
}

HWND ViewController::ViewWindow() const
{
    return m_impl->container.window;
}

std::optional<LRESULT> ViewController::HandleTopLevelWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    const auto handled = m_impl->controller->handleTopLevelWindowProc(window, message, wparam, lparam);
    if (!handled)
        return std::nullopt;
    return static_cast<LRESULT>(*handled);
}

void ViewController::ReloadSystemFonts()
{
    m_impl->controller->reloadSystemFonts();
}

void ViewController::SetNextFrameCallback(std::function<void()> callback)
{
    m_impl->controller->setNextFrameCallback(std::move(callback));
}

void ViewController::SetStartFailedCallback(std::function<void()> callback)
{
    m_impl->controller->setStartFailedCallback(std::move(callback));
}

void ViewController::ForceRedraw()
{
    m_impl->controller->forceRedraw();
}

PluginRegistrarHandle ViewController::GetRegistrarForPlugin(const std::string& pluginName)
{
    return PluginRegistrarHandle(
        new engine::PluginRegistrar(m_impl->controller->registrarForPlugin(QString::fromStdString(pluginName))));
}

BinaryMessenger& ViewController::Messenger()
{
    return *m_impl->messenger;
}

UINT ViewController::MonitorDpi(HMONITOR monitor)
{
    UINT x = 96;
    UINT y = 96;
    if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y)))
        return 96;
    return x;
}

void ViewController::ResyncOutputStreams()
{
    // Qt's messages go through the C runtime's stderr, which the console set-up has reopened
    // already; nothing in the engine holds a stream of its own.
}

} // namespace tesselvoice::host::win32
