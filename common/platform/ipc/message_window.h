// Message windows: named receivers that other processes of the same user find by class name and
// send numbered messages with a byte block to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillar::platform {

// Message numbers the programs exchange (the same numbers on every platform).
inline constexpr std::uint32_t wmCommand = 0x0111;
inline constexpr std::uint32_t wmCopyData = 0x004A;
inline constexpr std::uint32_t wmSessionChange = 0x02B1;
// Session event codes carried in wParam of wmSessionChange.
inline constexpr std::uint64_t sessionConsoleConnect = 1;
inline constexpr std::uint64_t sessionConsoleDisconnect = 2;
inline constexpr std::uint64_t sessionLock = 7;
inline constexpr std::uint64_t sessionUnlock = 8;

// Largest byte block a message may carry; larger ones are refused by senders and receivers.
inline constexpr std::size_t maxMessageData = 64 * 1024;

struct WindowMessage {
    std::uint32_t message = 0;
    std::uint64_t wParam = 0;
    std::int64_t lParam = 0;
    std::string data; // the byte block (for wmCopyData: the record with its terminating zero)
    // On Windows a wmCopyData message's wParam travels as the block's dwData (the message's own
    // wParam names the sender's window) and its lParam is not carried.
};

// Called on the thread that pumps the window, once per message.
using WindowProcedure = std::function<void(const WindowMessage&)>;

// Called on the pumping thread for every connection of another user, which is closed unread;
// the peer's user id when the system could tell it.
using RefusedPeer = std::function<void(std::optional<std::uint32_t> userId)>;

class MessageWindow {
  public:
    virtual ~MessageWindow() = default;
    MessageWindow() = default;
    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;

    // Handles the messages (and session events) that arrive within timeoutMs on the calling
    // thread, returning after at most that long, or as soon as it handled some (so the caller
    // sees its stop flag early). False when the window can no longer receive.
    virtual bool pump(int timeoutMs) = 0;

    // Delivers the session's lock, unlock and active/inactive changes to the procedure as
    // wmSessionChange messages. False (and no events) without a system bus or logind (on
    // Windows: when the session notifications cannot be registered).
    virtual bool watchSessionEvents() = 0;
};

// Creates the window of this user with that class name. Null when a live window of that class
// already answers; a stale one left by a dead process is replaced. Senders of other users never
// reach the procedure; refused hears of each. On Windows the window belongs to the calling
// thread, which pumps it and destroys it; a copy-data block whose sender cannot be named is
// refused as well (with no user id), and on Windows the user id is the last number of the
// user's security identifier.
std::unique_ptr<MessageWindow> createMessageWindow(const std::string& className,
                                                   WindowProcedure procedure,
                                                   RefusedPeer refused = {});

// Whether a live window of this user with that class name answers.
bool findMessageWindow(const std::string& className);

// Sends and returns after the receiver's procedure has handled the message (or the receiver
// ended). False when no such window exists, the message is too large, or no answer came within
// timeoutMs (negative: no limit).
bool sendWindowMessage(const std::string& className, const WindowMessage& message,
                       int timeoutMs = 30000);

// Delivers without waiting for the receiver to handle it. (Windows copies a block only for a
// sent message: a wmCopyData post is sent there, with a limit of two seconds.)
bool postWindowMessage(const std::string& className, const WindowMessage& message);

} // namespace quillar::platform
