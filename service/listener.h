// The listeners: the fixed port list and one HTTPS engine per port and address family.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/service_ports.h"
#include "platform/net/net_ports.h"

#include <microhttpd.h>

namespace quillar::service {

// Every connection's idle time-out in seconds: the "timeout" a reply's Keep-Alive header
// announces. An idle connection is closed after it, so that nobody holds connections for ever.
inline constexpr unsigned connectionTimeoutSeconds = 15;
// Connections one listener holds at once; further ones wait in the kernel's queue.
inline constexpr unsigned connectionLimit = 1024;

// What a listener answers with: the gate's callbacks, or others (the benchmark's bare engine).
struct RequestHandlers {
    MHD_AccessHandlerCallback answer;
    MHD_RequestCompletedCallback completed;
};
RequestHandlers gateHandlers();

struct DaemonStopper {
    void operator()(MHD_Daemon* daemon) const noexcept;
};

// A running listener and the address its peer check compares with; resetting it stops the
// engine, its thread and its connections.
class Listener {
  public:
    Listener() = default;
    Listener(std::unique_ptr<platform::LoopbackAddress> address, MHD_Daemon* daemon) noexcept;
    explicit operator bool() const noexcept { return daemon_ != nullptr; }
    void reset() noexcept { daemon_.reset(); }

  private:
    // Declared first, so that it outlives the engine that reads it.
    std::unique_ptr<platform::LoopbackAddress> address_;
    std::unique_ptr<MHD_Daemon, DaemonStopper> daemon_;
};

// Engine flags of the listeners: error log, TLS, an internal thread polling with epoll and
// suspended connections (a request whose answer comes from a session's thread), plus
// IPv6 for ::1.
unsigned listenerFlags(bool ipv6);

// Starts the engine on the address with the listeners' flags, options and TLS material, without
// the port test or the log lines of startListener. Each accepted connection first passes
// checkClientAddress unless checkPeers is false (the benchmark's reference).
Listener startEngine(const platform::LoopbackAddress& address, const char* cert, const char* key,
                     const char* priorities, const RequestHandlers& handlers,
                     bool checkPeers = true);

// Starts one listener on the address unless its port is taken; empty when skipped or refused.
Listener startListener(const platform::LoopbackAddress& address, const char* cert, const char* key,
                       const char* priorities);

} // namespace quillar::service
