// The desktop's top-level windows as its window manager lists them, the process each one belongs
// to, their titles, and keeping one of them above the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillar::platform {

// A top-level window's id on the display; 0 is no window.
using WindowId = std::uint32_t;

struct TopLevelWindow {
    WindowId id = 0;
    // The process the window names as its owner; none when it names none.
    std::optional<std::uint32_t> processId;
};

// A connection of its own to the display. Used by one thread at a time; it may be handed to
// another thread. Errors never end the program: a window that vanished is left out, a lost
// display answers with no windows.
class DesktopWindows {
  public:
    // Nothing without a display to talk to (none configured, it cannot be reached, or a
    // desktop without X windows).
    static std::unique_ptr<DesktopWindows> open();
    ~DesktopWindows();
    DesktopWindows(const DesktopWindows&) = delete;
    DesktopWindows& operator=(const DesktopWindows&) = delete;

    // The top-level windows in the window manager's order, each with its process; empty
    // without a window manager that lists them.
    std::vector<TopLevelWindow> topLevelWindows();

    // The window's title as UTF-8, cut to at most maxCharacters characters; empty when it has
    // none, nothing when the window is gone. On Windows also nothing when the window belongs to
    // this process and its thread does not answer within a second.
    std::optional<std::string> title(WindowId window, std::size_t maxCharacters);

    // Asks the window manager to keep the window above the others; where it stands and its
    // size stay as they are. False when the request could not be sent.
    bool keepAbove(WindowId window);

    struct Connection;

  private:
    explicit DesktopWindows(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> connection_;
};

} // namespace quillar::platform
