// An X desktop of a test's own: Xvfb with openbox as the window manager, DISPLAY pointing at it
// while it lives; and a connection of the test's own that opens windows as another program does
// and looks at them as a user sees them (listed by the window manager, kept above, where).
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "test_environment.h"

namespace quillar::testing {

inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct WindowPlace {
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    bool operator==(const WindowPlace&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const WindowPlace& place) {
        return out << place.width << "x" << place.height << " at " << place.x << "," << place.y;
    }
};

// The test's own connection to the display. X errors (a window that closed while it was looked
// at) are ignored instead of ending the test.
class XClient {
  public:
    XClient() : display_(XOpenDisplay(nullptr)) { XSetErrorHandler(ignoreError); }
    ~XClient() {
        if (display_ != nullptr)
            XCloseDisplay(display_);
    }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    explicit operator bool() const { return display_ != nullptr; }

    // A mapped top-level window with the title, naming this process as its owner unless told
    // not to, at the place it asks for.
    Window open(const std::string& title, bool namesProcess = true, int x = 500, int y = 300) {
        const int screen = XDefaultScreen(display_);
        const Window window =
            XCreateSimpleWindow(display_, XRootWindow(display_, screen), x, y, 200, 120, 0,
                                XBlackPixel(display_, screen), XWhitePixel(display_, screen));
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        hints.x = x;
        hints.y = y;
        hints.width = 200;
        hints.height = 120;
        XSetWMNormalHints(display_, window, &hints);
        XStoreName(display_, window, title.c_str());
        if (namesProcess) {
            const long processId = static_cast<long>(platform::processId());
            XChangeProperty(display_, window, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&processId), 1);
        }
        XMapWindow(display_, window);
        XSync(display_, False);
        return window;
    }

    // The window manager's list of top-level windows.
    std::vector<Window> listed() {
        std::vector<Window> windows;
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, XDefaultRootWindow(display_), atom("_NET_CLIENT_LIST"), 0,
                               1 << 16, False, XA_WINDOW, &type, &format, &count, &after,
                               &data) == Success &&
            data != nullptr && format == 32) {
            const auto* ids = reinterpret_cast<const long*>(data);
            for (unsigned long i = 0; i < count; ++i)
                windows.push_back(static_cast<Window>(ids[i]));
        }
        if (data != nullptr)
            XFree(data);
        return windows;
    }
    bool isListed(Window window) {
        const std::vector<Window> windows = listed();
        return std::find(windows.begin(), windows.end(), window) != windows.end();
    }
    // The listed window with the title, once the window manager lists one (0 after the time).
    Window waitForTitle(const std::string& title, int timeoutMs) {
        Window found = 0;
        waitUntil(
            [&] {
                for (const Window window : listed()) {
                    char* name = nullptr;
                    if (XFetchName(display_, window, &name) != 0 && name != nullptr) {
                        const bool same = title == name;
                        XFree(name);
                        if (same) {
                            found = window;
                            return true;
                        }
                    }
                }
                return false;
            },
            timeoutMs);
        return found;
    }

    // Whether the window manager keeps the window above the others.
    bool isAbove(Window window) {
        const Atom above = atom("_NET_WM_STATE_ABOVE");
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        bool found = false;
        if (XGetWindowProperty(display_, window, atom("_NET_WM_STATE"), 0, 64, False, XA_ATOM,
                               &type, &format, &count, &after, &data) == Success &&
            data != nullptr && format == 32) {
            const auto* atoms = reinterpret_cast<const long*>(data);
            for (unsigned long i = 0; i < count; ++i)
                found = found || static_cast<Atom>(atoms[i]) == above;
        }
        if (data != nullptr)
            XFree(data);
        return found;
    }

    // Where the window stands on the screen and its size.
    WindowPlace place(Window window) {
        WindowPlace where;
        Window root = 0;
        Window child = 0;
        int x = 0;
        int y = 0;
        unsigned border = 0;
        unsigned depth = 0;
        XGetGeometry(display_, window, &root, &x, &y, &where.width, &where.height, &border, &depth);
        XTranslateCoordinates(display_, window, XDefaultRootWindow(display_), 0, 0, &where.x,
                              &where.y, &child);
        return where;
    }

    void close(Window window) {
        XDestroyWindow(display_, window);
        XSync(display_, False);
    }

  private:
    static int ignoreError(Display*, XErrorEvent*) { return 0; }
    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

    Display* display_;
};

// Xvfb and openbox for the lifetime of the object; DISPLAY names the display meanwhile.
class XDesktop {
  public:
    explicit XDesktop(const std::filesystem::path& folder) {
        environment_.keep("DISPLAY");
        environment_.keep("WAYLAND_DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        if (!std::filesystem::exists("/usr/bin/Xvfb") ||
            !std::filesystem::exists("/usr/bin/openbox")) {
            missing_ = "Xvfb or openbox is missing";
            return;
        }
        const std::filesystem::path displayFile = folder / "display";
        server_ = platform::spawnHidden({"/bin/sh", "-c",
                                         "exec /usr/bin/Xvfb -displayfd 3 -screen 0 1024x768x24 "
                                         "-nolisten tcp 3>\"$0\"",
                                         displayFile.string()});
        if (!server_ || !waitUntil([&] { return readText(displayFile).ends_with("\n"); }, 10000))
            return;
        const std::string number = readText(displayFile);
        ::setenv("DISPLAY", (":" + number.substr(0, number.find('\n'))).c_str(), 1);

        // openbox without key bindings or menus to read.
        const std::filesystem::path config = folder / "openbox.xml";
        std::ofstream(config)
            << "<openbox_config xmlns=\"http://openbox.org/3.4/rc\"><keyboard/></openbox_config>\n";
        manager_ = platform::spawnHidden(
            {"/usr/bin/openbox", "--sm-disable", "--config-file", config.string()});
        ready_ = manager_ && waitUntil(managerManages, 20000);
    }
    ~XDesktop() {
        for (auto* child : {&manager_, &server_})
            if (*child && !(*child)->exitCodeIfEnded()) {
                (*child)->kill();
                (*child)->wait();
            }
    }
    XDesktop(const XDesktop&) = delete;
    XDesktop& operator=(const XDesktop&) = delete;

    // Why the desktop cannot be had here; empty when it can.
    const std::string& missing() const { return missing_; }
    bool ready() const { return ready_; }

    // The display server ends at once, as when the desktop session goes away.
    void endServer() {
        if (server_) {
            server_->kill();
            server_->wait();
        }
    }

  private:
    static std::string readText(const std::filesystem::path& path) {
        std::ifstream stream(path, std::ios::binary);
        std::stringstream text;
        text << stream.rdbuf();
        return text.str();
    }
    // The window manager manages a new window: it lists a probe window it was shown. A window
    // shown while openbox is still starting can stay unmanaged for good, so a probe that is not
    // listed within a second gives way to a new one.
    static bool managerManages() {
        XClient probe;
        if (!probe)
            return false;
        const Window window = probe.open("Window manager probe");
        const bool listed = waitUntil([&] { return probe.isListed(window); }, 1000);
        probe.close(window);
        return listed && waitUntil([&] { return !probe.isListed(window); }, 1000);
    }

    ScopedEnvironment environment_;
    std::unique_ptr<platform::ChildProcess> server_;
    std::unique_ptr<platform::ChildProcess> manager_;
    std::string missing_;
    bool ready_ = false;
};

} // namespace quillar::testing
