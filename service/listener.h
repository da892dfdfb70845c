// The listeners: the fixed port list and one HTTPS engine per port and address family.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/net_ports.h"

struct MHD_Daemon;

namespace quillar::service {

// The built-in port list text and its parse.
inline constexpr const char* portListText = "port=56722 56822 56922";
using PortList = std::array<std::uint16_t, 3>;
// All three 0 when the text does not hold three numbers.
PortList parsePortList(const char* text = portListText);

struct DaemonStopper {
    void operator()(MHD_Daemon* daemon) const noexcept;
};
// A running listener; resetting it stops the engine, its thread and its connections.
using Listener = std::unique_ptr<MHD_Daemon, DaemonStopper>;

// Engine flags of the listeners: error log, TLS and an internal polling thread (11), plus
// IPv6 (27) for ::1.
unsigned listenerFlags(bool ipv6);

// Starts one listener on the address unless its port is taken; empty when skipped or refused.
Listener startListener(unsigned flags, const platform::LoopbackAddress& address, const char* cert,
                       const char* key, const char* priorities);

} // namespace quillar::service
