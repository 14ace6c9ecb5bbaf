#pragma once

// System-wide hotkeys on X11: a passive key grab on the root window, for the combination as asked
// and with Caps Lock and Num Lock held too, so that the lock state does not block it. Presses and
// the key's release are taken out of Qt's event stream before Qt sees them; one hold of the key
// is one press and one release, however long the keyboard repeats it.

#include "host/common/hotkey_registration.h"

#include <QAbstractNativeEventFilter>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct xcb_connection_t;

namespace tesselvoice::host {

class X11HotkeyGrabber final : public HotkeyGrabber, public QAbstractNativeEventFilter {
public:
    /// Grabs on the root window of the connection's first screen; `pressed` runs when the
    /// combination is pressed, `released` when its key is let go (or the grab goes while it is
    /// held). The keyboard's repeats in between are neither.
    X11HotkeyGrabber(xcb_connection_t* connection, std::function<void()> pressed, std::function<void()> released);
    ~X11HotkeyGrabber() override;
    X11HotkeyGrabber(const X11HotkeyGrabber&) = delete;
    X11HotkeyGrabber& operator=(const X11HotkeyGrabber&) = delete;

    [[nodiscard]] bool supportsKey(std::uint32_t virtualKey) const override;
    /// False when another client holds any of the grabs (the server answers BadAccess); then none
    /// of them is kept.
    bool grab(std::uint32_t modifierFlags, std::uint32_t virtualKey) override;
    void release() override;
    [[nodiscard]] std::string unsupportedKeyMessage() const override;
    [[nodiscard]] std::string registerFailedMessage() const override;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

    /// How long a release waits for the press that would make it one of the keyboard's repeats.
    static constexpr std::chrono::milliseconds kRepeatPairWait{40};

private:
    struct Keyboard;
    [[nodiscard]] Keyboard readKeyboard() const;
    bool takePress(std::uint32_t time);
    void takeRelease(std::uint32_t time);
    /// Ends a hold that is under way: the release is reported now.
    void endHold();

    xcb_connection_t* m_connection;
    std::uint32_t m_root = 0;
    std::function<void()> m_pressed;
    std::function<void()> m_released;
    // A hold of the key: pressed and reported, and not yet let go for good. While the keyboard
    // repeats a held key, X sends a release and a press with one timestamp for each repeat (unless
    // the client asked for detectable repeats): a release waits briefly for such a press.
    bool m_down = false;
    QTimer m_releaseWait;
    std::uint32_t m_releaseTime = 0;
    // What is grabbed now: one key, one modifier mask, and the lock masks ignored when matching.
    std::uint8_t m_keycode = 0;
    std::uint16_t m_mask = 0;
    std::uint16_t m_lockMasks = 0;
    bool m_grabbed = false;
};

/// Where there is no X11 (a Wayland session): every registration is refused, with a message that
/// says why. The hotkey inside the window works regardless; it is the application's own.
///
/// A Wayland backend would go through the desktop portal's GlobalShortcuts interface
/// (org.freedesktop.portal.GlobalShortcuts, xdg-desktop-portal 1.16 and a compositor that offers
/// it): a session made over D-Bus with CreateSession, BindShortcuts with the combination as a
/// preferred trigger, and the Activated signal for each press. The compositor asks the user to
/// confirm the binding and may give another trigger, so "register" could only answer after that
/// dialog; there is no refusal for a combination held elsewhere and no auto-repeat.
class UnavailableHotkeyGrabber final : public HotkeyGrabber {
public:
    [[nodiscard]] bool supportsKey(std::uint32_t) const override { return true; }
    bool grab(std::uint32_t, std::uint32_t) override { return false; }
    void release() override {}
    [[nodiscard]] std::string unsupportedKeyMessage() const override;
    [[nodiscard]] std::string registerFailedMessage() const override;
};

/// The X11 grabber on Qt's own X connection when the application runs on X11, otherwise the
/// unavailable one.
std::unique_ptr<HotkeyGrabber> makeSystemHotkeyGrabber(std::function<void()> pressed, std::function<void()> released);

} // namespace tesselvoice::host
