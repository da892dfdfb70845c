// Key state on X11: XQueryKeymap on a display connection of this thread's own. Under Wayland,
// XWayland answers only while one of its clients has the focus.
#include "platform/desktop/key_state.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <memory>

namespace quillar::platform {

namespace {

struct DisplayClose {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// One connection per thread: Xlib connections are not shared between threads here.
Display* display() {
    thread_local const std::unique_ptr<Display, DisplayClose> connection(XOpenDisplay(nullptr));
    return connection.get();
}

KeySym keySymOf(int virtualKey) {
    switch (virtualKey) {
    case 0x2A: // print
    case 0x2C: // print screen
        return XK_Print;
    default:
        return NoSymbol;
    }
}

} // namespace

bool isKeyDown(int virtualKey) {
    Display* connection = display();
    const KeySym symbol = keySymOf(virtualKey);
    if (connection == nullptr || symbol == NoSymbol)
        return false;
    const KeyCode code = XKeysymToKeycode(connection, symbol);
    if (code == 0)
        return false;
    char keys[32] = {};
    XQueryKeymap(connection, keys);
    return (static_cast<unsigned char>(keys[code / 8]) & (1u << (code % 8))) != 0;
}

KeyStateSource keyStateSource() {
    return display() != nullptr ? KeyStateSource::available : KeyStateSource::noDisplay;
}

} // namespace quillar::platform
