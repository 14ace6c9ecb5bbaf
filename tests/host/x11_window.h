#pragma once

// Just enough Xlib for the host tests: find a top-level window by title, read whether it is
// mapped, its size and a pixel of what it shows, ask it to close the way a window manager would (WM_DELETE_WINDOW),
// try a key grab on the root window as another program would, and open and focus a window of its own.

#include <QMargins>
#include <QRect>
#include <QSize>
#include <QString>

#include <optional>

namespace tesselvoice::test {

class X11Display {
public:
    explicit X11Display(const QString& name);
    ~X11Display();
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    [[nodiscard]] bool isOpen() const { return m_display != nullptr; }
    /// A viewable window whose name is exactly `title`.
    [[nodiscard]] std::optional<unsigned long> findViewableWindow(const QString& title) const;
    [[nodiscard]] QSize windowSize(unsigned long window) const;
    /// Where the window is on the screen and how large, in the root window's pixels.
    [[nodiscard]] QRect windowRect(unsigned long window) const;
    /// The size of the screen the window is on.
    [[nodiscard]] QSize screenSize() const;
    /// What the window manager's frame adds on each side (_NET_FRAME_EXTENTS); none before it
    /// has framed the window.
    [[nodiscard]] std::optional<QMargins> frameExtents(unsigned long window) const;
    /// Whether an EWMH window manager runs on the display (_NET_SUPPORTING_WM_CHECK).
    [[nodiscard]] bool windowManagerRunning() const;
    /// The colour on screen at a point of the window (window coordinates), as 0xRRGGBB; none
    /// when the point cannot be read.
    [[nodiscard]] std::optional<unsigned long> pixel(unsigned long window, int x, int y) const;
    void requestClose(unsigned long window) const;
    /// Whether this client could grab the key on the root window now (released again at once);
    /// false when another client holds it.
    [[nodiscard]] bool canGrabKey(unsigned long keysym, unsigned int modifiers) const;
    /// Another program's window: a mapped top-level window with this title.
    unsigned long openWindow(const QString& title) const;
    /// Gives a window the keyboard focus, as a click on it would with a window manager; false when
    /// it does not become viewable.
    bool focus(unsigned long window) const;

private:
    void* m_display = nullptr;
};

} // namespace tesselvoice::test
