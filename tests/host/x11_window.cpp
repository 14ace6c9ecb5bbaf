/*
 * Queries and drives X windows through one Xlib connection, opened in the constructor and closed
 * in the destructor. Window ids come from the title search or from opening a window here, and the
 * other methods take them as plain numbers. X errors arrive asynchronously at a handler that
 * swallows them, so methods judge by return values, by reading state back, or by a flag the
 * handler sets. Apart from isOpen, the methods need a connection that did open.
 */
#include "tests/host/x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <ctime>
#include <functional>

namespace tesselvoice::test {
namespace {
// The header keeps the connection as void*, so Xlib's types and macros do not reach the files that
// include it.
Display* dpy(void* d)
{
    return static_cast<Display*>(d);
}
// Windows come and go while we walk the tree; a request on a vanished one is not an error here.
// A refused grab is noted, for canGrabKey.
bool g_refused = false;
// Xlib's default handler ends the process on an error, so returning at all is what keeps a test
// alive.
int ignoreErrors(Display*, XErrorEvent* error)
{
    if (error->error_code == BadAccess)
        g_refused = true;
    return 0;
}
} // namespace

X11Display::X11Display(const QString& name) : m_display(XOpenDisplay(name.toLatin1().constData()))
{
    // The handler belongs to the process, not to this connection, so it also receives errors from
    // other Xlib connections.
    XSetErrorHandler(&ignoreErrors);
}

X11Display::~X11Display()
{
    if (m_display)
        XCloseDisplay(dpy(m_display));
}

std::optional<unsigned long> X11Display::findViewableWindow(const QString& title) const
{
    Display* d = dpy(m_display);
    std::optional<unsigned long> found;
    // Depth-first search that stops at the first match. It descends below the root's direct
    // children because a window manager may have reparented the titled window into a frame.
    // Windows that are not viewable or have another name are still searched for children.
    std::function<void(Window)> visit = [&](Window w) {
        if (found)
            return;
        XWindowAttributes attributes;
        if (XGetWindowAttributes(d, w, &attributes) && attributes.map_state == IsViewable) {
            XTextProperty property;
            if (XGetWMName(d, w, &property) && property.value) {
                const QString name = QString::fromUtf8(reinterpret_cast<const char*>(property.value),
                                                       static_cast<qsizetype>(property.nitems));
                XFree(property.value);
                if (name == title) {
                    found = w;
                    return;
                }
            }
        }
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(d, w, &root, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count; ++i)
                visit(children[i]);
            if (children)
                XFree(children);
        }
    };
    visit(DefaultRootWindow(d));
    return found;
}

QSize X11Display::windowSize(unsigned long window) const
{
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(dpy(m_display), window, &attributes))
        return {};
    return {attributes.width, attributes.height};
}

QRect X11Display::windowRect(unsigned long window) const
{
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(dpy(m_display), window, &attributes))
        return {};
    int x = 0;
    int y = 0;
    Window child = 0;
    // The x and y in the attributes are relative to the parent, which may be a frame, so the
    // window's own origin is translated to root coordinates instead.
    if (!XTranslateCoordinates(dpy(m_display), window, attributes.root, 0, 0, &x, &y, &child))
        return {};
    return {x, y, attributes.width, attributes.height};
}

QSize X11Display::screenSize() const
{
    Screen* screen = DefaultScreenOfDisplay(dpy(m_display));
    return {WidthOfScreen(screen), HeightOfScreen(screen)};
}

std::optional<QMargins> X11Display::frameExtents(unsigned long window) const
{
    Display* d = dpy(m_display);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_FRAME_EXTENTS", False), 0, 4, False, XA_CARDINAL, &type,
                           &format, &count, &after, &data) != Success ||
        !data)
        return std::nullopt;
    std::optional<QMargins> extents;
    if (format == 32 && count == 4) {
        // Xlib hands out format 32 items as longs, even where a long has 64 bits. QMargins wants
        // left, top, right, bottom, so the middle two are swapped: 1, 1, 20, 2 becomes QMargins(1,
        // 20, 1, 2).
        const auto* v = reinterpret_cast<const long*>(data); // left, right, top, bottom
        extents =
            QMargins(static_cast<int>(v[0]), static_cast<int>(v[2]), static_cast<int>(v[1]), static_cast<int>(v[3]));
    }
    XFree(data);
    return extents;
}

bool X11Display::windowManagerRunning() const
{
    Display* d = dpy(m_display);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), 0,
                                          1, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
                       data && count == 1;
    if (data)
        XFree(data);
    return found;
}

std::optional<unsigned long> X11Display::pixel(unsigned long window, int x, int y) const
{
    XImage* image = XGetImage(dpy(m_display), window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return std::nullopt;
    const unsigned long value = XGetPixel(image, 0, 0);
    // A 24-bit TrueColor visual, as Xvfb's default screen has: the masks place each channel.
    const auto channel = [value](unsigned long mask) {
        unsigned long bits = value & mask;
        // Shifts the channel down to bit 0: with mask 0xFF00, the value 0x123456 gives 0x3400 and
        // then 0x34. A zero mask would never end the loop without the first test.
        while (mask && !(mask & 1)) {
            mask >>= 1;
            bits >>= 1;
        }
        return bits & 0xFF;
    };
    const unsigned long rgb =
        (channel(image->red_mask) << 16) | (channel(image->green_mask) << 8) | channel(image->blue_mask);
    XDestroyImage(image);
    return rgb;
}

void X11Display::requestClose(unsigned long window) const
{
    Display* d = dpy(m_display);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the message to the client that created the
    // window, which decides itself whether to close.
    XSendEvent(d, window, False, NoEventMask, &event);
    XFlush(d);
}

bool X11Display::canGrabKey(unsigned long keysym, unsigned int modifiers) const
{
    Display* d = dpy(m_display);
    const KeyCode keycode = XKeysymToKeycode(d, keysym);
    g_refused = false;
    XGrabKey(d, keycode, modifiers, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    // The grab has no reply, so this round trip makes a BadAccess reach the handler before the
    // flag is read. The flag is cleared just before the grab so that an earlier refusal does not
    // count.
    XSync(d, False);
    const bool refused = g_refused;
    // Harmless after a refusal, since a client can release only its own grabs.
    XUngrabKey(d, keycode, modifiers, DefaultRootWindow(d));
    XSync(d, False);
    return !refused;
}

unsigned long X11Display::openWindow(const QString& title) const
{
    Display* d = dpy(m_display);
    const Window window =
        XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, WhitePixel(d, DefaultScreen(d)));
    XStoreName(d, window, title.toUtf8().constData());
    XMapWindow(d, window);
    // The server has handled the requests by now, but the window may not be viewable yet; focus
    // waits for that.
    XSync(d, False);
    return window;
}

bool X11Display::focus(unsigned long window) const
{
    Display* d = dpy(m_display);
    // Mapping is not instant: the focus can only go to a viewable window.
    for (int attempt = 0; attempt < 200; ++attempt) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(d, window, &attributes) && attributes.map_state == IsViewable) {
            XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
            XSync(d, False);
            Window focused = 0;
            int revert = 0;
            // A failed focus request would only reach the silent error handler, so the result is
            // read back from the server.
            XGetInputFocus(d, &focused, &revert);
            return focused == window;
        }
        XSync(d, False);
        struct timespec pause {
            0, 25'000'000
        };
        // 200 attempts with 25 ms between them give the window about five seconds.
        nanosleep(&pause, nullptr);
    }
    return false;
}

} // namespace tesselvoice::test
