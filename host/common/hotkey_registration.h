#pragma once

// The host side of the "tesselvoice/windows_hotkey" channel, without the system underneath: the
// checks of "register", the one registration the host holds, and the answers. Each host reads the
// call's arguments into RegisterArguments and gives a HotkeyGrabber that talks to its system.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tesselvoice::host {

/// What the host needs of the "register" arguments, read from the channel value by the host.
struct RegisterArguments {
    enum class Shape {
        NotAMap,        // missing, or not a map
        LacksEntry,     // a map without a "keyCode" or without a "modifiers" entry
        KeyCodeNotText, // "keyCode" is there but is not a text
        Complete,
    };
    Shape shape = Shape::NotAMap;
    std::string keyName;                    // Complete: the "keyCode" text
    std::vector<std::string> modifierNames; // the text entries of "modifiers" when it is a list
};

/// One answer on the channel.
struct HotkeyAnswer {
    enum class Kind { Success, Error, NotImplemented };
    Kind kind = Kind::NotImplemented;
    std::string code;
    std::string message;

    static HotkeyAnswer success() { return {Kind::Success, {}, {}}; }
    static HotkeyAnswer error(std::string code, std::string message)
    {
        return {Kind::Error, std::move(code), std::move(message)};
    }
    static HotkeyAnswer notImplemented() { return {}; }
    bool operator==(const HotkeyAnswer&) const = default;
};

/// The system's registry of system-wide hotkeys, for the one combination with id kHotkeyId.
class HotkeyGrabber {
public:
    virtual ~HotkeyGrabber() = default;
    /// Whether this system can register the key at all (before anything is released).
    [[nodiscard]] virtual bool supportsKey(std::uint32_t virtualKey) const = 0;
    /// Registers the combination; false when the system refuses (another program holds it).
    virtual bool grab(std::uint32_t modifierFlags, std::uint32_t virtualKey) = 0;
    /// Releases what grab() registered. Failures are not reported: there is nothing to do about them.
    virtual void release() = 0;
    [[nodiscard]] virtual std::string unsupportedKeyMessage() const = 0;
    [[nodiscard]] virtual std::string registerFailedMessage() const = 0;
};

/// At most one system-wide hotkey at a time. "register" replaces the earlier one; a refused
/// argument keeps it; a refusal by the system comes after the release, so then none is held.
///
/// While one of the program's own windows is active the system does not hold the combination:
/// keys typed into the window reach it (its text fields, its own in-window hotkey) instead of
/// being taken system-wide. The combination is taken again when the window loses activation.
/// The answers do not change: "register" still tries the combination with the system, so that a
/// combination another program holds is refused as before, and lets it go again at once.
class HotkeyRegistration {
public:
    explicit HotkeyRegistration(HotkeyGrabber& grabber) : m_grabber(grabber) {}
    ~HotkeyRegistration() { releaseForClose(); }
    HotkeyRegistration(const HotkeyRegistration&) = delete;
    HotkeyRegistration& operator=(const HotkeyRegistration&) = delete;

    /// The answer to one call; `arguments` is looked at only for "register".
    HotkeyAnswer answer(std::string_view method, const RegisterArguments& arguments);
    /// Releases the hotkey when one is held (the window is closing).
    void releaseForClose();
    /// One of the program's own windows became active (true) or none is any more (false).
    void setWindowActive(bool active);
    /// Whether the module's registration is in force (what the answers said).
    [[nodiscard]] bool registered() const { return m_registered; }
    /// Whether the system holds the combination right now: registered and no own window active,
    /// unless the system refused to take it back.
    [[nodiscard]] bool held() const { return m_held; }
    /// The virtual-key code of the combination registered last (0 before any): the key whose
    /// release ends a press.
    [[nodiscard]] std::uint32_t virtualKey() const { return m_virtualKey; }

private:
    HotkeyAnswer registerHotkey(const RegisterArguments& arguments);
    void releaseHeld();

    HotkeyGrabber& m_grabber;
    bool m_registered = false;
    bool m_held = false;
    bool m_windowActive = false;
    std::uint32_t m_modifierFlags = 0;
    std::uint32_t m_virtualKey = 0;
};

} // namespace tesselvoice::host
