// Screenshots for support cases: while the setting is on, each press of the print-screen key
// saves the display as a PNG on the desktop and a balloon names the file.
#pragma once

#include <QImage>
#include <atomic>
#include <string>
#include <thread>

namespace quillar::monitor {

struct Monitor;
class Tray;

class Screenshots {
  public:
    Screenshots(Monitor& monitor, Tray& tray);
    ~Screenshots();

    // Starts the key-watching thread; it ends with the program's stop signal.
    void start();
    // Waits for the thread's end; events are handled meanwhile, since a capture in progress
    // waits for the UI thread.
    void join();

    // One capture: the file, the wait, the balloon. Returns the file's name.
    std::string takeScreenshot();

  private:
    void watchKeys();
    // The display's picture, taken on the UI thread; a null image when there is none.
    QImage capture();

    Monitor& monitor_;
    Tray& tray_;
    std::thread thread_;
    std::atomic<bool> ended_{false};
};

} // namespace quillar::monitor
