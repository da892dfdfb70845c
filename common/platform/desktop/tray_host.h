// Whether the desktop has an X11 system tray (the XEmbed kind) right now.
#pragma once

namespace quillar::platform {

// True while a program owns the screen's system-tray selection (_NET_SYSTEM_TRAY_S<n>); false
// without one or without an X display.
bool xembedTrayPresent();

} // namespace quillar::platform
