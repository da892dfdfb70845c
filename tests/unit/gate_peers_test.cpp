// The accept policy: a connection is served only when the kernel names this user as the owner
// of its client end; and the engine's own messages in the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <optional>

#ifdef _WIN32
#include "../windows/platform/windows_fixture.h"
#include "../windows/platform/windows_socket.h"
#else
#include "base/unique_fd.h"
#endif
#include "gate.h"
#include "log_capture.h"
#include "platform/net/net_ports.h"
#include "platform/process/process.h"

namespace quillar::service {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

#ifdef _WIN32
using quillar::testing::Socket;
using quillar::testing::underWine;

// Winsock is started for the whole program.
const struct Winsock {
    Winsock() {
        WSADATA data{};
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~Winsock() { ::WSACleanup(); }
} winsock;

constexpr int socketFlags = 0;

// The client's connection as the listener accepts it. Wine names a socket's process only once
// the process has used the socket, as every client does with its first bytes: one is sent.
SOCKET acceptClient(const Socket& listener, const Socket& client, sockaddr_storage& peer,
                    socklen_t& length) {
    if (::send(client.get(), "x", 1, 0) != 1)
        return INVALID_SOCKET;
    return ::accept(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length);
}

#else
using Socket = UniqueFd;
constexpr int socketFlags = SOCK_CLOEXEC;

int acceptClient(const Socket& listener, const Socket& /*client*/, sockaddr_storage& peer,
                 socklen_t& length) {
    return ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
}
#endif

// A listening socket on a free loopback port, a client connected to it and the client's
// address as the listener saw it when accepting.
struct Connection {
    Socket listener, client, accepted;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    std::uint16_t port = 0;

    explicit Connection(bool ipv6) {
        const int family = ipv6 ? AF_INET6 : AF_INET;
        listener.reset(::socket(family, SOCK_STREAM | socketFlags, 0));
        platform::LoopbackAddress any(0, ipv6);
        if (!listener ||
            ::bind(listener.get(), static_cast<const sockaddr*>(any.data()),
                   static_cast<socklen_t>(any.size())) != 0 ||
            ::listen(listener.get(), 4) != 0)
            return;
        sockaddr_storage own{};
        socklen_t ownLength = sizeof own;
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&own), &ownLength);
        port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&own)->sin6_port
                          : reinterpret_cast<sockaddr_in*>(&own)->sin_port);
        const platform::LoopbackAddress target(port, ipv6);
        client.reset(::socket(family, SOCK_STREAM | socketFlags, 0));
        if (::connect(client.get(), static_cast<const sockaddr*>(target.data()),
                      static_cast<socklen_t>(target.size())) != 0)
            return;
        accepted.reset(acceptClient(listener, client, peer, peerLength));
    }
    explicit operator bool() const { return static_cast<bool>(accepted); }
};

TEST(PeerCheck, TheKernelNamesTheOwnerOfTheClientEnd) {
    for (const bool ipv6 : {false, true}) {
        Connection connection(ipv6);
        if (!connection) {
            EXPECT_FALSE(!ipv6) << "no IPv4 loopback connection";
            continue; // no IPv6 loopback on this machine
        }
        const platform::LoopbackAddress own(connection.port, ipv6);
        std::optional<std::uint32_t> expected = platform::userId();
#ifdef _WIN32
        // Wine names the process of no IPv6 connection (its owner reads 0): such a peer is
        // unnamed, and so nobody's.
        if (ipv6 && underWine())
            expected = std::nullopt;
#endif
        EXPECT_EQ(platform::localPeerOwner(&connection.peer, connection.peerLength, own), expected)
            << (ipv6 ? "IPv6" : "IPv4");
        // A listener the client is not connected to knows no such client.
        const platform::LoopbackAddress other(static_cast<std::uint16_t>(connection.port ^ 1),
                                              ipv6);
        EXPECT_EQ(platform::localPeerOwner(&connection.peer, connection.peerLength, other),
                  std::nullopt);
        EXPECT_EQ(platform::localPeerOwner(nullptr, 0, own), std::nullopt);
    }
}

TEST(PeerCheck, TheAcceptPolicyServesThisUserAndRefusesTheRestWithALine) {
    const testing::LogCapture log;
    Connection connection(false);
    ASSERT_TRUE(connection);
    platform::LoopbackAddress own(connection.port, false);
    EXPECT_EQ(checkClientAddress(&own, reinterpret_cast<const sockaddr*>(&connection.peer),
                                 connection.peerLength),
              MHD_YES);
    EXPECT_THAT(log.text(), Not(HasSubstr("refused")));

    // A client end the kernel does not know: refused, as when the question cannot be asked.
    platform::LoopbackAddress unrelated(static_cast<std::uint16_t>(connection.port ^ 1), false);
    EXPECT_EQ(checkClientAddress(&unrelated, reinterpret_cast<const sockaddr*>(&connection.peer),
                                 connection.peerLength),
              MHD_NO);
    EXPECT_THAT(log.text(), HasSubstr("[Warning] Connection refused, owner unknown: "));

    sockaddr_in outside{};
    outside.sin_family = AF_INET;
    outside.sin_addr.s_addr = htonl(0x0A000001); // 10.0.0.1
    EXPECT_EQ(checkClientAddress(&own, reinterpret_cast<const sockaddr*>(&outside), sizeof outside),
              MHD_NO);
    EXPECT_THAT(log.text(), HasSubstr("[Warning] Illegal connection ip: 0.0.10.0.0.1"));
}

__attribute__((format(printf, 1, 2))) void engineSays(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    logEngineMessage(nullptr, format, arguments);
    va_end(arguments);
}

TEST(EngineMessages, BecomeOneLineEachWithoutABlankOne) {
    const testing::LogCapture log;
    engineSays("Error: %s\n", "connection reset");
    engineSays("%s\r\n", "Another");
    EXPECT_THAT(log.text(), HasSubstr(" Error: connection reset\n"));
    EXPECT_THAT(log.text(), HasSubstr(" Another\n"));
    EXPECT_THAT(log.text(), Not(HasSubstr("\n\n")));
}

} // namespace
} // namespace quillar::service
