// KORVENTAQuillarMonitor: keeps the service running and shows its state in the tray.
#include "monitor_app.h"

#if defined(__SANITIZE_ADDRESS__)
// Qt keeps the D-Bus interface descriptions it builds when it looks for a tray host until the
// program ends, and never frees them; builds with the address sanitizer are told so, so that
// its leak check at the end still speaks of the program's own memory only.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6DBus.so\n";
}
#endif

int main(int argc, char** argv) {
    return quillar::monitor::runMonitor(argc, argv);
}
