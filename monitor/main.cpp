// KORVENTAQuillarMonitor: keeps the service running and shows its state in the tray.
#include "monitor_app.h"
#include "program/info_switches.h"
#include "program/program_names.h"
#include "version.h"

#if defined(__SANITIZE_ADDRESS__)
// Qt keeps the D-Bus interface descriptions it builds when it looks for a tray host until the
// program ends, and never frees them; builds with the address sanitizer are told so, so that
// its leak check at the end still speaks of the program's own memory only.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6DBus.so\n";
}
#endif

namespace {

constexpr const char* usage =
    "usage: KORVENTAQuillarMonitor\n"
    "The tray monitor of the local signing service, started at login: it makes this user's\n"
    "certificates when there are none, renews them before they expire, puts their root into the\n"
    "user's browser stores once, then starts KORVENTAQuillar beside it and keeps it running.\n"
    "Its tray menu starts, stops and restarts the service; without a tray, use\n"
    "KORVENTAQuillarWorker -start, -stop, -restart or -allstop. One monitor runs per user.\n"
    "  --help     this text\n"
    "  --version  the program's name and version\n";

} // namespace

int main(int argc, char** argv) {
    // Before Qt: these answer without a display.
    if (const auto answered = quillar::answerInfoSwitch(argc, argv, quillar::monitorProgram,
                                                        quillar::service::serviceVersion, usage))
        return *answered;
    return quillar::monitor::runMonitor(argc, argv);
}
