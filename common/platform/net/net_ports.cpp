// Loopback socket addresses, which read the same on every system.
#include "platform/net/net_ports.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <cstring>
#include <string>

namespace quillar::platform {

// Builds a loopback socket address in raw storage and answers questions about socket addresses
// given as bytes. The constructor fills a sockaddr_in or sockaddr_in6 and copies it in; the
// accessors copy single fields back out, and the family stored there decides how size and port
// read the rest. Two free functions do the same for a caller's address, one testing for the IPv4
// loopback host and one printing bytes.
LoopbackAddress::LoopbackAddress(std::uint16_t port, bool ipv6) noexcept : storage_{} {
    if (ipv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        std::memcpy(storage_, &address, sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::memcpy(storage_, &address, sizeof address);
    }
}

int LoopbackAddress::family() const noexcept {
    decltype(sockaddr::sa_family) value = 0;
    // The family lies at the same offset in both address types, so it can be read before knowing
    // which one is stored.
    std::memcpy(&value, storage_ + offsetof(sockaddr, sa_family), sizeof value);
    return value;
}

bool LoopbackAddress::isIPv4() const noexcept {
    return family() == AF_INET;
}
bool LoopbackAddress::isIPv6() const noexcept {
    return family() == AF_INET6;
}

std::size_t LoopbackAddress::size() const noexcept {
    return isIPv6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

std::uint16_t LoopbackAddress::port() const noexcept {
    decltype(sockaddr_in::sin_port) value = 0;
    const std::size_t at =
        isIPv6() ? offsetof(sockaddr_in6, sin6_port) : offsetof(sockaddr_in, sin_port);
    // The field is still in network order here; ntohs turns it into the host's.
    std::memcpy(&value, storage_ + at, sizeof value);
    return ntohs(value);
}

bool isIPv4LoopbackPeer(const void* address, std::size_t length) noexcept {
    if (address == nullptr || length < sizeof(sockaddr_in))
        return false;
    sockaddr_in peer{};
    std::memcpy(&peer, address, sizeof peer);
    return peer.sin_family == AF_INET && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

std::string addressBytesText(const void* address, std::size_t length) {
    std::string text;
    if (address == nullptr)
        return text;
    const std::size_t start = offsetof(sockaddr, sa_data);
    const auto* bytes = static_cast<const signed char*>(address);
    for (std::size_t at = start; at < start + 14 && at < length; ++at) {
        if (at != start)
            text += '.';
        text += std::to_string(static_cast<int>(bytes[at]));
    }
    return text;
}

} // namespace quillar::platform
