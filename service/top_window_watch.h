// Keeping the top-level windows that appear during an adapter call (a PIN dialog, say) above the
// browser: the desktop's enforcement, which the service installs with setTopWindowEnforcement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/desktop/desktop_windows.h"

namespace quillar::service {

// Room of the known-window list at the first enforcement.
inline constexpr std::size_t initialWindowListCapacity = 256;
// Titles are read up to this many characters.
inline constexpr std::size_t maxWindowTitle = 511;

enum class WatchPhase {
    record = 1, // the look at the start: the windows that count are only noted
    raise = 2,  // every later look: a window that counts and is new is kept on top, then noted
};

// The windows one enforcement knows. A window counts when it belongs to the watched process,
// or always with allWindows. The input-method helper windows ("MSCTFIME UI", "Default IME") are
// noted but never raised.
class WatchedWindows {
  public:
    // Room for capacity windows, all zero. Throws std::bad_alloc.
    WatchedWindows(std::uint32_t processId, bool allWindows, std::size_t capacity);

    // One look at the desktop's top-level windows.
    void look(platform::DesktopWindows& desktop, WatchPhase phase);

    std::size_t capacity() const { return windows_.size(); }
    std::size_t count() const { return count_; }

  private:
    // False ends the look: the list is full and could not grow.
    bool visit(platform::DesktopWindows& desktop, const platform::TopLevelWindow& window,
               WatchPhase phase);
    bool known(platform::WindowId window) const;

    std::uint32_t processId_;
    bool allWindows_;
    std::vector<platform::WindowId> windows_; // its size is the list's room
    std::size_t count_ = 0;
};

// The process's one enforcement. Start notes the windows there are now, then a watcher thread
// looks again every 300 ms until stop, which returns as soon as a look in progress ends.
// Without an X display, the first start logs that windows are not kept on top and each start
// does nothing.
void startTopWindowWatch(std::uint32_t processId, bool allWindows);
void stopTopWindowWatch();

// The room the next enforcement's list starts with: a list that grew keeps its size.
std::size_t topWindowListCapacity();

} // namespace quillar::service
