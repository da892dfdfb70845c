// The loopback ports the service listens on, in the order pages try them.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

namespace quillar {

// The built-in port list text and its parse.
inline constexpr const char* portListText = "port=56722 56822 56922";
using PortList = std::array<std::uint16_t, 3>;

// All three 0 when the text does not hold three numbers.
inline PortList parsePortList(const char* text = portListText) {
    PortList ports{};
    unsigned short a = 0;
    unsigned short b = 0;
    unsigned short c = 0;
    if (text != nullptr && std::sscanf(text, "port=%hu %hu %hu", &a, &b, &c) == 3)
        ports = {a, b, c};
    return ports;
}

} // namespace quillar
