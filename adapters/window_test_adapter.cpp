// A test adapter whose call opens windows inside the service's process, as an adapter's PIN
// dialog does. "OpenWindows" waits "After" milliseconds (default 1000), opens one plain X
// top-level window per title in "Titles" (titles separated by "|"; none when empty) with
// _NET_WM_PID set to this process, keeps the call running "Hold" milliseconds more (default
// 2000), closes the windows and answers their ids in decimal, separated by blanks ("no display"
// when there is no X display to open them on).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <quillar/adapter.h>

#include "adapter_map.h"

namespace {

using quillar::adapters::mapValue;
using quillar::adapters::sameName;

std::string answer;

int millisecondsOf(const JsonMap* request, const char* key, int fallback) {
    const std::string text = mapValue(request, key);
    return text.empty() ? fallback : std::atoi(text.c_str());
}

std::vector<std::string> titlesOf(const std::string& text) {
    std::vector<std::string> titles;
    for (std::size_t start = 0; !text.empty() && start <= text.size();) {
        const std::size_t end = std::min(text.find('|', start), text.size());
        titles.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return titles;
}

// A plain top-level window at a place and size of its own choosing, as a dialog asks for them.
Window openWindow(Display* display, const std::string& title, int index) {
    const int screen = XDefaultScreen(display);
    const int x = 120 + 70 * index;
    const int y = 90 + 50 * index;
    const Window window =
        XCreateSimpleWindow(display, XRootWindow(display, screen), x, y, 240, 160, 0,
                            XBlackPixel(display, screen), XWhitePixel(display, screen));
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = x;
    hints.y = y;
    hints.width = 240;
    hints.height = 160;
    XSetWMNormalHints(display, window, &hints);
    XStoreName(display, window, title.c_str());
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    // Format 32 properties are passed to Xlib as longs.
    const long processId = ::getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&processId), 1);
    XMapWindow(display, window);
    return window;
}

const char* openWindows(const JsonMap* request) {
    const std::vector<std::string> titles = titlesOf(mapValue(request, "Titles"));
    std::this_thread::sleep_for(std::chrono::milliseconds(millisecondsOf(request, "After", 1000)));
    Display* display = titles.empty() ? nullptr : XOpenDisplay(nullptr);
    if (!titles.empty() && display == nullptr)
        return "no display";
    std::vector<Window> windows;
    for (const std::string& title : titles)
        windows.push_back(openWindow(display, title, static_cast<int>(windows.size())));
    if (display != nullptr)
        XFlush(display);
    std::this_thread::sleep_for(std::chrono::milliseconds(millisecondsOf(request, "Hold", 2000)));
    answer.clear();
    for (const Window window : windows) {
        answer += (answer.empty() ? "" : " ") + std::to_string(window);
        XDestroyWindow(display, window);
    }
    if (display != nullptr)
        XCloseDisplay(display);
    return answer.c_str();
}

} // namespace

extern "C" QUILLAR_ADAPTER_EXPORT const char* callJsonMapMethod(JsonMap* request,
                                                                const char* functionName) {
    if (sameName(functionName, QUILLAR_FUNCTION_UNLOCK))
        return "0";
    if (sameName(functionName, QUILLAR_FUNCTION_GET_VERSION))
        return "1.0.0.0";
    if (sameName(functionName, "OpenWindows"))
        return openWindows(request);
    return "0";
}
