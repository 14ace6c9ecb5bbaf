#include "host/linux/hotkey_bridge.h"

#include "host/linux/portal_hotkey_backend.h"
#include "host/linux/x11_hotkey_grabber.h"

#include <QDBusConnection>
#include <QGuiApplication>
#include <QWindow>

namespace tesselvoice::host {
namespace {
const QString kChannelName = QStringLiteral("tesselvoice/windows_hotkey");

// The entry under a text key, told apart from an entry whose value is null.
const engine::EncodableValue* entry(const engine::EncodableMap& map, const QString& key)
{
    // Keys that are not text never match and are passed over.
    for (const auto& [k, v] : map) {
        if (const auto* text = k.getIf<QString>(); text && *text == key)
            return &v;
    }
    return nullptr;
}
} // namespace

RegisterArguments readRegisterArguments(const engine::EncodableValue& arguments)
{
    RegisterArguments read;
    const auto* map = arguments.getIf<engine::EncodableMap>();
    if (!map)
        return read;
    const engine::EncodableValue* keyCode = entry(*map, QStringLiteral("keyCode"));
    const engine::EncodableValue* modifiers = entry(*map, QStringLiteral("modifiers"));
    if (!keyCode || !modifiers) {
        read.shape = RegisterArguments::Shape::LacksEntry;
        return read;
    }
    const auto* keyName = keyCode->getIf<QString>();
    if (!keyName) {
        read.shape = RegisterArguments::Shape::KeyCodeNotText;
        return read;
    }
    read.shape = RegisterArguments::Shape::Complete;
    read.keyName = keyName->toStdString();
    if (const auto* list = modifiers->getIf<engine::EncodableList>()) {
        for (const engine::EncodableValue& item : *list) {
            if (const auto* name = item.getIf<QString>())
                read.modifierNames.push_back(name->toStdString());
        }
    }
    return read;
}

HotkeyBridge::HotkeyBridge(engine::BinaryMessenger& messenger)
    : m_channel(messenger, kChannelName),
      m_grabber(makeSystemHotkeyGrabber([this] { m_channel.invokeMethod(QStringLiteral("hotkeyPressed")); },
                                        [this] { m_channel.invokeMethod(QStringLiteral("hotkeyReleased")); })),
      m_registration(*m_grabber)
{
    m_channel.setMethodCallHandler([this](const engine::MethodCall& call, const engine::MethodChannel::Reply& reply) {
        answer(call, reply);
    });
    // Under Wayland an X11 grab sees keys only while an X11 window has the focus, and a Wayland
    // game's keys never: the compositor's own shortcuts, through the portal, see them all.
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        if (QDBusConnection bus = QDBusConnection::sessionBus(); bus.isConnected()) {
            m_portal = std::make_unique<PortalHotkeyBackend>(
                bus, [this] { m_channel.invokeMethod(QStringLiteral("hotkeyPressed")); },
                [this] { m_channel.invokeMethod(QStringLiteral("hotkeyReleased")); });
        }
    }
    // Every window of this process is the program's own: while one of them has the keyboard, what
    // is typed there is the window's.
    if (qGuiApp) {
        m_registration.setWindowActive(QGuiApplication::focusWindow() != nullptr);
        m_focusWatch = QObject::connect(qGuiApp, &QGuiApplication::focusWindowChanged,
                                        [this](QWindow* window) { m_registration.setWindowActive(window != nullptr); });
    }
}

HotkeyBridge::~HotkeyBridge()
{
    QObject::disconnect(m_focusWatch);
    // Closes the portal's session; a binding it has not answered yet is answered as failed while
    // the channel is still there.
    m_portal.reset();
    m_registration.releaseForClose();
    m_channel.setMethodCallHandler({});
}

bool HotkeyBridge::registered() const
{
    return throughPortal() ? m_portal->bound() : m_registration.registered();
}

bool HotkeyBridge::grabbed() const
{
    return throughPortal() ? m_portal->bound() : m_registration.held();
}

bool HotkeyBridge::throughPortal() const
{
    return m_portal && m_portal->offered() != false;
}

void HotkeyBridge::answer(const engine::MethodCall& call, const engine::MethodChannel::Reply& reply)
{
    if (throughPortal()) {
        if (call.method == u"register") {
            registerThroughPortal(call, reply);
            return;
        }
        if (call.method == u"unregister")
            m_portal->close();
    }
    send(m_registration.answer(call.method.toStdString(), readRegisterArguments(call.arguments)), reply);
}

void HotkeyBridge::registerThroughPortal(const engine::MethodCall& call, const engine::MethodChannel::Reply& reply)
{
    const RegisterArguments arguments = readRegisterArguments(call.arguments);
    // The same checks, in the same order and with the same answers, as the registration makes.
    switch (arguments.shape) {
    case RegisterArguments::Shape::NotAMap:
        send(HotkeyAnswer::error("invalid_arguments", "Hotkey settings are missing"), reply);
        return;
    case RegisterArguments::Shape::LacksEntry:
        send(HotkeyAnswer::error("invalid_arguments", "Hotkey keyCode or modifiers are missing"), reply);
        return;
    case RegisterArguments::Shape::KeyCodeNotText:
        send(HotkeyAnswer::error("invalid_arguments", "Hotkey keyCode is invalid"), reply);
        return;
    case RegisterArguments::Shape::Complete:
        break;
    }
    const QString trigger = portalTriggerFor(arguments.keyName, arguments.modifierNames);
    if (trigger.isEmpty()) {
        send(HotkeyAnswer::error("unsupported_key", "This key is not supported here"), reply);
        return;
    }
    m_portal->bind(trigger, [this, arguments, reply](const PortalBindResult& result) {
        if (!result.offered) {
            // No GlobalShortcuts on this desktop: what the system's grabber says, as before.
            send(m_registration.answer("register", arguments), reply);
            return;
        }
        if (result.answer.kind == HotkeyAnswer::Kind::Success && !result.differentTrigger.isEmpty()) {
            reply(engine::MethodResult::success(engine::EncodableMap{
                {QStringLiteral("systemTrigger"), result.differentTrigger}}));
            return;
        }
        send(result.answer, reply);
    });
}

void HotkeyBridge::send(const HotkeyAnswer& answer, const engine::MethodChannel::Reply& reply)
{
    switch (answer.kind) {
    case HotkeyAnswer::Kind::Success:
        reply(engine::MethodResult::success());
        break;
    case HotkeyAnswer::Kind::Error:
        reply(engine::MethodResult::error(QString::fromStdString(answer.code), QString::fromStdString(answer.message)));
        break;
    case HotkeyAnswer::Kind::NotImplemented:
        reply(engine::MethodResult::notImplemented());
        break;
    }
}

} // namespace tesselvoice::host
