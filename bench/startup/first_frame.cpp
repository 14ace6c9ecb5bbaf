// Process start to the first frame of the home screen, measured from outside the program as a user
// sees it: the harness starts its own X server, then, ten times, spawns the real program and
// watches the screen. Two moments are taken per run, both from the spawn:
//   mapped       the program's window is mapped (the host shows it only once a frame is drawn);
//   home frame   the window's pixels show the home screen: the logo tile's accent at its place
//                and the page background beside it.
// The runs alternate between the program's own scene graph (software, unless the user chose
// another) and Qt Quick's default (OpenGL through Qt's RHI, llvmpipe on a machine without a GPU),
// which it asks for with QT_QUICK_BACKEND=rhi. Prints each run and the medians of each.
//   startup_first_frame_bench [PROGRAM] [RUNS]   (default: the tessel_voice of this build, 10)
#include "bench/support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int ignoreErrors(Display*, XErrorEvent*)
{
    return 0;
}

std::optional<std::string> windowName(Display* d, Window w)
{
    XTextProperty property;
    if (!XGetWMName(d, w, &property) || !property.value)
        return std::nullopt;
    std::string name(reinterpret_cast<const char*>(property.value), property.nitems);
    XFree(property.value);
    return name;
}

/// The pixel at (x, y) of the window as 0xRRGGBB, or none while it cannot be read.
std::optional<unsigned long> pixelAt(Display* d, Window w, int x, int y)
{
    XImage* image = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return std::nullopt;
    const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
}

bool near(unsigned long pixel, unsigned long colour)
{
    constexpr std::array kShifts{0, 8, 16}; // blue, green, red
    return std::ranges::all_of(kShifts, [&](int shift) {
        const int a = static_cast<int>((pixel >> shift) & 0xFF);
        const int b = static_cast<int>((colour >> shift) & 0xFF);
        return std::abs(a - b) <= 6;
    });
}

struct Run {
    double mapped = -1;
    double homeFrame = -1;
};

Run measureOnce(Display* d, const char* program, double timeoutMs)
{
    Run run;
    Window root = DefaultRootWindow(d);
    XSelectInput(d, root, SubstructureNotifyMask);
    XSync(d, True); // drop what earlier runs left queued

    pid_t child = -1;
    char* argv[] = {const_cast<char*>(program), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const Clock::time_point start = Clock::now();
    if (posix_spawn(&child, program, &actions, nullptr, argv, environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        std::fprintf(stderr, "could not start %s\n", program);
        return run;
    }
    posix_spawn_file_actions_destroy(&actions);

    std::optional<Window> window;
    while (millisSince(start) < timeoutMs && !window) {
        while (XPending(d)) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type == MapNotify) {
                const auto name = windowName(d, event.xmap.window);
                if (name && *name == "Tessel Voice") {
                    run.mapped = millisSince(start);
                    window = event.xmap.window;
                    break;
                }
            }
        }
        if (!window)
            usleep(200);
    }
    // The logo tile sits at the start of the top bar: accent inside it, page background left of it.
    constexpr unsigned long kAccent = 0x41E6B0;
    constexpr unsigned long kPage = 0x070B14;
    while (window && millisSince(start) < timeoutMs) {
        const auto tile = pixelAt(d, *window, 18, 32);
        const auto page = pixelAt(d, *window, 8, 32);
        if (tile && page && near(*tile, kAccent) && near(*page, kPage)) {
            run.homeFrame = millisSince(start);
            break;
        }
        usleep(200);
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return run;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    const char* program = argc > 1 ? argv[1] : TV_HOST_PROGRAM;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 10;

    tesselvoice::bench::Xvfb xvfb;
    if (xvfb.display.empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    setenv("DISPLAY", xvfb.display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("QT_SCALE_FACTOR", "1", 1);
    XSetErrorHandler(&ignoreErrors);
    Display* d = XOpenDisplay(xvfb.display.c_str());
    if (!d) {
        std::fprintf(stderr, "cannot open display %s\n", xvfb.display.c_str());
        return 1;
    }

    struct Variant {
        const char* name;
        const char* quickBackend; // QT_QUICK_BACKEND, or none
        std::vector<double> mapped;
        std::vector<double> frames;
    };
    std::array<Variant, 2> variants{Variant{"software scene graph (the default)", nullptr, {}, {}},
                                    Variant{"OpenGL scene graph (QT_QUICK_BACKEND=rhi)", "rhi", {}, {}}};
    unsetenv("QSG_RHI_BACKEND");
    std::printf("process start to first frame of the home screen, %d runs of %s for each scene graph, alternated\n",
                runs, program);
    for (int i = 0; i < runs; ++i) {
        for (Variant& variant : variants) {
            if (variant.quickBackend)
                setenv("QT_QUICK_BACKEND", variant.quickBackend, 1);
            else
                unsetenv("QT_QUICK_BACKEND");
            const Run run = measureOnce(d, program, 20000);
            if (run.mapped < 0 || run.homeFrame < 0) {
                std::fprintf(stderr, "run %d (%s): the home screen did not appear within 20 s\n", i + 1, variant.name);
                XCloseDisplay(d);
                return 1;
            }
            std::printf("  run %2d: window mapped %7.1f ms, home frame %7.1f ms   %s\n", i + 1, run.mapped,
                        run.homeFrame, variant.name);
            variant.mapped.push_back(run.mapped);
            variant.frames.push_back(run.homeFrame);
        }
    }
    for (const Variant& variant : variants)
        std::printf("median, %s: window mapped %.1f ms, home frame %.1f ms\n", variant.name, median(variant.mapped),
                    median(variant.frames));
    std::printf("(goal: the default's home frame under 100 ms)\n");
    XCloseDisplay(d);
    return 0;
}
