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

class PortalHotkeyBackend;

/// The host side of "tesselvoice/windows_hotkey" on Linux: the same calls and answers as on
/// Windows, over the system's hotkey grabber, and "hotkeyPressed" for each press with
/// "hotkeyReleased" when it is let go (one of each for a held key, however it repeats). Destroying it
/// releases the hotkey and takes the channel's handler away.
///
/// In a Wayland session (WAYLAND_DISPLAY set) "register" goes to the desktop portal's
/// GlobalShortcuts when the portal on the session bus offers it, and is answered once the portal
/// has; its success value is then a map with "systemTrigger", the trigger the desktop gave, when
/// that is not the combination asked for (otherwise, and on X11, it has no value). Without such a
/// portal the X11 grabber is used when Qt runs on X11, else every registration is refused.
class HotkeyBridge {
public:
    /// With the grabber of this session: the desktop portal under Wayland, X11 on Qt's own
    /// connection, or none.
    explicit HotkeyBridge(engine::BinaryMessenger& messenger);
    ~HotkeyBridge();
    HotkeyBridge(const HotkeyBridge&) = delete;
    HotkeyBridge& operator=(const HotkeyBridge&) = delete;

    [[nodiscard]] bool registered() const;
    /// Whether the grab is in place now (registered, and no window of this program has the focus;
    /// through the portal, the binding is kept whatever has the focus).
    [[nodiscard]] bool grabbed() const;

private:
    void answer(const engine::MethodCall& call, const engine::MethodChannel::Reply& reply);
    [[nodiscard]] bool throughPortal() const;
    void registerThroughPortal(const engine::MethodCall& call, const engine::MethodChannel::Reply& reply);
    static void send(const HotkeyAnswer& answer, const engine::MethodChannel::Reply& reply);

    engine::MethodChannel m_channel;
    std::unique_ptr<HotkeyGrabber> m_grabber;
    HotkeyRegistration m_registration;
    // Under Wayland while the portal has not said it lacks GlobalShortcuts.
    std::unique_ptr<PortalHotkeyBackend> m_portal;
    QMetaObject::Connection m_focusWatch;
};

} // namespace tesselvoice::host
