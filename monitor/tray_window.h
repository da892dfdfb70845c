// The tray window: the message window of the class "KORVENTAQuillarMonitor.exe" that other
// programs address, pumped on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace quillar::platform {
class MessageWindow;
struct WindowMessage;
} // namespace quillar::platform

namespace quillar::monitor {

class TrayCommands;
class Tray;
class AboutBox;

class TrayWindow {
  public:
    TrayWindow(TrayCommands& commands, Tray& tray, AboutBox& about,
               std::function<void()> monitorFinal);
    ~TrayWindow();

    // Creates the window and starts its thread; false when it cannot be created.
    bool start();
    // Ends the thread (after the program's stop signal is set).
    void stop();

    // The tray icon's notification message and its two values that mean something.
    static constexpr std::uint32_t iconNotification = 0x401;
    static constexpr std::int64_t doubleClick = 0x203;
    static constexpr std::int64_t rightButtonDown = 0x204;

  private:
    void handle(const platform::WindowMessage& message);

    TrayCommands& commands_;
    Tray& tray_;
    AboutBox& about_;
    std::function<void()> monitorFinal_;
    std::unique_ptr<platform::MessageWindow> window_;
    std::thread pump_;
};

} // namespace quillar::monitor
