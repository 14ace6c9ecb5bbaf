#include "host/linux/x11_hotkey_grabber.h"

#include "host/common/hotkey_keys.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <array>
#include <cstdlib>

namespace tesselvoice::host {
namespace {

// Key symbols (X11/keysymdef.h) of the keys that tell which modifier bits Alt, Super and Num Lock
// sit on.
constexpr std::uint32_t kSymNumLock = 0xff7f;
constexpr std::uint32_t kSymAltL = 0xffe9;
constexpr std::uint32_t kSymAltR = 0xffea;
constexpr std::uint32_t kSymSuperL = 0xffeb;
constexpr std::uint32_t kSymSuperR = 0xffec;

/// The X key code of the physical key a virtual-key code names, whatever symbol the keymap gives
/// that key (F13 is XF86Tools in the default one): the binding was captured from that physical
/// key, so the grab is on it too. 0 for none.
std::uint8_t physicalKeycodeFor(std::uint32_t virtualKey)
{
    const std::uint16_t code = inputEventCodeForVirtualKey(virtualKey);
    return code == 0 ? 0 : static_cast<std::uint8_t>(code + 8);
}

// XCB allocates replies with malloc and leaves them to the caller, so they must go back through
// free, not delete.
template <class Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

} // namespace

/// The keyboard as the server maps it now: key symbols per key code, and which modifier bits Alt,
/// Super and Num Lock sit on.
struct X11HotkeyGrabber::Keyboard {
    std::uint8_t minKeycode = 8;
    std::uint8_t maxKeycode = 255;
    int symbolsPerKeycode = 0;
    std::vector<std::uint32_t> symbols;
    // These three values stand when the modifier map cannot be read or does not list the key in
    // question.
    std::uint16_t altMask = XCB_MOD_MASK_1;
    std::uint16_t superMask = XCB_MOD_MASK_4;
    std::uint16_t numLockMask = XCB_MOD_MASK_2;

    [[nodiscard]] bool keycodeHas(std::uint8_t keycode, std::uint32_t symbol) const
    {
        // This test also keeps the subtraction below from going negative.
        if (keycode < minKeycode || symbolsPerKeycode == 0)
            return false;
        const std::size_t first =
            static_cast<std::size_t>(keycode - minKeycode) * static_cast<std::size_t>(symbolsPerKeycode);
        for (int k = 0; k < symbolsPerKeycode && first + static_cast<std::size_t>(k) < symbols.size(); ++k) {
            if (symbols[first + static_cast<std::size_t>(k)] == symbol)
                return true;
        }
        return false;
    }
};

X11HotkeyGrabber::X11HotkeyGrabber(xcb_connection_t* connection, std::function<void()> pressed,
                                   std::function<void()> released)
    : m_connection(connection), m_pressed(std::move(pressed)), m_released(std::move(released))
{
    m_releaseWait.setSingleShot(true);
    m_releaseWait.setInterval(kRepeatPairWait);
    QObject::connect(&m_releaseWait, &QTimer::timeout, [this] { endHold(); });
    const xcb_setup_t* setup = xcb_get_setup(m_connection);
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    if (screens.rem > 0)
        m_root = screens.data->root;
    QCoreApplication::instance()->installNativeEventFilter(this);
}

X11HotkeyGrabber::~X11HotkeyGrabber()
{
    // The application object must still exist here, and the connection must still be open for the
    // release.
    QCoreApplication::instance()->removeNativeEventFilter(this);
    release();
}

X11HotkeyGrabber::Keyboard X11HotkeyGrabber::readKeyboard() const
{
    Keyboard keyboard;
    const xcb_setup_t* setup = xcb_get_setup(m_connection);
    keyboard.minKeycode = setup->min_keycode;
    keyboard.maxKeycode = setup->max_keycode;
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    const ReplyPtr<xcb_get_keyboard_mapping_reply_t> mapping(
        xcb_get_keyboard_mapping_reply(m_connection, xcb_get_keyboard_mapping(m_connection, setup->min_keycode, count),
                                       nullptr),
        &std::free);
    if (!mapping)
        return keyboard;
    keyboard.symbolsPerKeycode = mapping->keysyms_per_keycode;
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping.get());
    keyboard.symbols.assign(symbols, symbols + xcb_get_keyboard_mapping_keysyms_length(mapping.get()));

    const ReplyPtr<xcb_get_modifier_mapping_reply_t> modifiers(
        xcb_get_modifier_mapping_reply(m_connection, xcb_get_modifier_mapping(m_connection), nullptr), &std::free);
    if (!modifiers)
        return keyboard;
    const xcb_keycode_t* keycodes = xcb_get_modifier_mapping_keycodes(modifiers.get());
    const int perModifier = modifiers->keycodes_per_modifier;
    // Shift, Lock and Control are fixed; Mod1..Mod5 carry whatever the keyboard puts there.
    for (int modifier = 3; modifier < 8; ++modifier) {
        const auto mask = static_cast<std::uint16_t>(1u << modifier);
        for (int k = 0; k < perModifier; ++k) {
            const xcb_keycode_t keycode = keycodes[modifier * perModifier + k];
            if (keycode == 0)
                continue;
            if (keyboard.keycodeHas(keycode, kSymNumLock))
                keyboard.numLockMask = mask;
            if (keyboard.keycodeHas(keycode, kSymAltL) || keyboard.keycodeHas(keycode, kSymAltR))
                keyboard.altMask = mask;
            if (keyboard.keycodeHas(keycode, kSymSuperL) || keyboard.keycodeHas(keycode, kSymSuperR))
                keyboard.superMask = mask;
        }
    }
    return keyboard;
}

bool X11HotkeyGrabber::supportsKey(std::uint32_t virtualKey) const
{
    const std::uint8_t keycode = physicalKeycodeFor(virtualKey);
    const xcb_setup_t* setup = xcb_get_setup(m_connection);
    return keycode != 0 && keycode >= setup->min_keycode && keycode <= setup->max_keycode;
}

bool X11HotkeyGrabber::grab(std::uint32_t modifierFlags, std::uint32_t virtualKey)
{
    release();
    const Keyboard keyboard = readKeyboard();
    const std::uint8_t keycode = physicalKeycodeFor(virtualKey);
    if (keycode == 0 || keycode < keyboard.minKeycode || keycode > keyboard.maxKeycode || m_root == 0)
        return false;

    std::uint16_t mask = 0;
    if (modifierFlags & kModAlt)
        mask |= keyboard.altMask;
    if (modifierFlags & kModControl)
        mask |= XCB_MOD_MASK_CONTROL;
    if (modifierFlags & kModShift)
        mask |= XCB_MOD_MASK_SHIFT;
    if (modifierFlags & kModWin)
        mask |= keyboard.superMask;
    const std::uint16_t locks = XCB_MOD_MASK_LOCK | keyboard.numLockMask;

    // One grab per state of the two locks. Each request is checked: BadAccess says another client
    // holds that combination, and then none of ours may stay.
    const std::array<std::uint16_t, 4> variants{0, XCB_MOD_MASK_LOCK, keyboard.numLockMask, locks};
    std::array<xcb_void_cookie_t, 4> cookies{};
    for (std::size_t i = 0; i < variants.size(); ++i) {
        // Not owner_events: the press is reported to the root window even when one of our own
        // windows has the focus, as Windows reports WM_HOTKEY instead of a key-down.
        cookies[i] = xcb_grab_key_checked(m_connection, 0, m_root, static_cast<std::uint16_t>(mask | variants[i]),
                                          keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    }
    bool refused = false;
    for (const xcb_void_cookie_t cookie : cookies) {
        if (xcb_generic_error_t* error = xcb_request_check(m_connection, cookie)) {
            refused = true;
            std::free(error);
        }
    }
    m_keycode = keycode;
    m_mask = mask;
    m_lockMasks = locks;
    m_grabbed = true;
    if (refused) {
        release();
        return false;
    }
    return true;
}

void X11HotkeyGrabber::release()
{
    if (!m_grabbed)
        return;
    // The key's release would come to nobody now: the hold ends here.
    endHold();
    for (const std::uint16_t variant : {std::uint16_t{0}, std::uint16_t{XCB_MOD_MASK_LOCK},
                                        static_cast<std::uint16_t>(m_lockMasks & ~XCB_MOD_MASK_LOCK), m_lockMasks}) {
        xcb_ungrab_key(m_connection, m_keycode, m_root, static_cast<std::uint16_t>(m_mask | variant));
    }
    // A round trip: once release() returns, the server has let go, and a key typed from then on
    // goes to the focused window.
    std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    m_grabbed = false;
}

bool X11HotkeyGrabber::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (!m_grabbed || eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const auto type = static_cast<std::uint8_t>(event->response_type & 0x7f);
    if (type == XCB_KEY_RELEASE) {
        // The key alone: modifiers let go first do not end the hold, nor do they start another.
        const auto* release = static_cast<const xcb_key_release_event_t*>(message);
        if (!m_down || release->event != m_root || release->detail != m_keycode)
            return false;
        takeRelease(release->time);
        return true;
    }
    if (type != XCB_KEY_PRESS)
        return false;
    const auto* press = static_cast<const xcb_key_press_event_t*>(message);
    if (press->event != m_root || press->detail != m_keycode)
        return false;
    // A repeat of a held key is the hold's, whatever modifiers are held by now.
    const bool repeat = m_down && !m_releaseWait.isActive();
    const bool repeatPair = m_releaseWait.isActive() && press->time == m_releaseTime;
    // Pointer buttons and the lock keys ride along in the state; only the modifiers must match.
    constexpr std::uint16_t kModifierBits = 0xff;
    const auto held = static_cast<std::uint16_t>(press->state & kModifierBits & ~m_lockMasks);
    if (!repeat && !repeatPair && held != m_mask)
        return false;
    return takePress(press->time);
}

bool X11HotkeyGrabber::takePress(std::uint32_t time)
{
    if (m_releaseWait.isActive()) {
        if (time == m_releaseTime) {
            m_releaseWait.stop(); // the release was the keyboard's repeat: still held
            return true;
        }
        endHold(); // let go and pressed again
    }
    if (m_down)
        return true; // repeated by a client that asked for detectable repeats: no release came
    m_down = true;
    m_pressed();
    return true;
}

void X11HotkeyGrabber::takeRelease(std::uint32_t time)
{
    m_releaseTime = time;
    m_releaseWait.start();
}

void X11HotkeyGrabber::endHold()
{
    m_releaseWait.stop();
    if (!m_down)
        return;
    m_down = false;
    m_released();
}

std::string X11HotkeyGrabber::unsupportedKeyMessage() const
{
    return "This key is not supported on this keyboard";
}

std::string X11HotkeyGrabber::registerFailedMessage() const
{
    return "The X server could not register this hotkey: another program holds it";
}

std::string UnavailableHotkeyGrabber::unsupportedKeyMessage() const
{
    return "This key is not supported here";
}

std::string UnavailableHotkeyGrabber::registerFailedMessage() const
{
    return "System-wide hotkeys need an X11 session; this session has none (the hotkey still works inside the window)";
}

std::unique_ptr<HotkeyGrabber> makeSystemHotkeyGrabber(std::function<void()> pressed, std::function<void()> released)
{
    if (const auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
        if (xcb_connection_t* connection = x11->connection())
            return std::make_unique<X11HotkeyGrabber>(connection, std::move(pressed), std::move(released));
    }
    return std::make_unique<UnavailableHotkeyGrabber>();
}

} // namespace tesselvoice::host
