#pragma once

#include "engine/binary_messenger.h"
#include "engine/encodable_value.h"
#include "engine/method_channel.h"
#include "host/common/hotkey_registration.h"

#include <QMetaObject>

#include <memory>

namespace tesselvoice::host {

/// Reads the "register" arguments from an engine channel value.
[[nodiscard]] RegisterArguments readRegisterArguments(const engine::EncodableValue& arguments);

/// The host side of "tesselvoice/windows_hotkey" on Linux: the same calls and answers as on
/// Windows, over the system's hotkey grabber, and "hotkeyPressed" for each press. Destroying it
/// releases the hotkey and takes the channel's handler away.
class HotkeyBridge {
public:
    /// With the grabber of this session: X11 on Qt's own connection, or none under Wayland.
    explicit HotkeyBridge(engine::BinaryMessenger& messenger);
    ~HotkeyBridge();
    HotkeyBridge(const HotkeyBridge&) = delete;
    HotkeyBridge& operator=(const HotkeyBridge&) = delete;

    [[nodiscard]] bool registered() const { return m_registration.registered(); }
    /// Whether the grab is in place now (registered, and no window of this program has the focus).
    [[nodiscard]] bool grabbed() const { return m_registration.held(); }

private:
    void answer(const engine::MethodCall& call, const engine::MethodChannel::Reply& reply);

    engine::MethodChannel m_channel;
    std::unique_ptr<HotkeyGrabber> m_grabber;
    HotkeyRegistration m_registration;
    QMetaObject::Connection m_focusWatch;
};

} // namespace tesselvoice::host
