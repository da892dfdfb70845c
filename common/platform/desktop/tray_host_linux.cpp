// The XEmbed tray's selection on the default screen, asked on a display connection of this
// thread's own.
#include "platform/desktop/tray_host.h"

#include <X11/Xlib.h>
#include <memory>
#include <string>

namespace quillar::platform {

namespace {

struct DisplayClose {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

} // namespace

bool xembedTrayPresent() {
    thread_local const std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
    if (!display)
        return false;
    const std::string selection =
        "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display.get()));
    const Atom atom = XInternAtom(display.get(), selection.c_str(), False);
    return atom != None && XGetSelectionOwner(display.get(), atom) != None;
}

} // namespace quillar::platform
