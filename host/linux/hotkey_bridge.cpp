#include "host/linux/hotkey_bridge.h"

#include "host/linux/x11_hotkey_grabber.h"

#include <QGuiApplication>
#include <QWindow>

namespace tesselvoice::host {
namespace {
const QString kChannelName = QStringLiteral("tesselvoice/windows_hotkey");

// The entry under a text key, told apart from an entry whose value is null.
const engine::EncodableValue* entry(const engine::EncodableMap& map, const QString& key)
{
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
      m_grabber(makeSystemHotkeyGrabber([this] { m_channel.invokeMethod(QStringLiteral("hotkeyPressed")); })),
      m_registration(*m_grabber)
{
    m_channel.setMethodCallHandler([this](const engine::MethodCall& call, const engine::MethodChannel::Reply& reply) {
        answer(call, reply);
    });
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
    m_registration.releaseForClose();
    m_channel.setMethodCallHandler({});
}

void HotkeyBridge::answer(const engine::MethodCall& call, const engine::MethodChannel::Reply& reply)
{
    const HotkeyAnswer answer = m_registration.answer(call.method.toStdString(), readRegisterArguments(call.arguments));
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
