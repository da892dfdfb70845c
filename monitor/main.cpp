// KORVENTAQuillarMonitor: keeps the service running and shows its state in the tray.
#include "monitor_app.h"

int main(int argc, char** argv) {
    return quillar::monitor::runMonitor(argc, argv);
}
