// Loopback ports and addresses: whether a port is taken, and the listeners' socket addresses.
// On Windows the system's TCP tables with their owning processes (GetExtendedTcpTable) stand in
// for the kernel's tables, and a socket's user is the token user of the process that owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillar::platform {

#ifndef _WIN32
// True when one line of the kernel's TCP table (/proc/net/tcp, or /proc/net/tcp6 with ipv6)
// is a listening (0A) or established (01) connection whose local or foreign address is the
// loopback address of that family (127.0.0.1 resp. ::1) with this port. Any other text,
// the table's heading included, answers false.
bool tcpLineUsesPort(std::string_view line, std::uint16_t port, bool ipv6) noexcept;

// The same test over a whole table text: true when any line counts.
bool tcpTableUsesPort(std::string_view table, std::uint16_t port, bool ipv6) noexcept;

// The user id in one line of the kernel's TCP table when that line is a socket listening (0A)
// on the loopback address of that family with this port; nothing for any other line.
std::optional<std::uint32_t> tcpLineListenerOwner(std::string_view line, std::uint16_t port,
                                                  bool ipv6) noexcept;
#endif

// Reads the kernel's table of that family; an unreadable table counts as free (false), so the
// bind of the listener decides. On Windows the same test over the system's table: a listening
// or established socket whose local or remote end is the loopback address with this port.
bool isLoopbackPortInUse(std::uint16_t port, bool ipv6);

// True when the kernel's table of that family shows a listener on the loopback address with
// this port that belongs to another user than this process's. An unreadable table answers false.
// On Windows a listener on the loopback or the any address counts when its process's token
// user (or the user the session service lists for a process this user may not open) is not
// ours, the whole security identifier compared. A listener whose process cannot be named
// (owner 0: under wine every listener) does not count.
bool isLoopbackPortHeldByAnotherUser(std::uint16_t port, bool ipv6);

// A socket address of 127.0.0.1 or ::1 (flow information and scope 0) with a port.
class LoopbackAddress {
  public:
    LoopbackAddress(std::uint16_t port, bool ipv6) noexcept;
    // The socket address (struct sockaddr_in or sockaddr_in6) and its length.
    const void* data() const noexcept { return storage_; }
    std::size_t size() const noexcept;
    int family() const noexcept;
    bool isIPv4() const noexcept;
    bool isIPv6() const noexcept;
    // The port in host byte order.
    std::uint16_t port() const noexcept;

  private:
    alignas(8) unsigned char storage_[32];
};

// True when the socket address is IPv4 with the host bytes 127.0.0.1.
bool isIPv4LoopbackPeer(const void* address, std::size_t length) noexcept;

// The user id that owns the other end of a TCP connection on this machine: the socket whose
// own address is the peer's address and whose remote end is the listener. The kernel's socket
// tables are asked (sock_diag), so it works before a byte was read. Nothing when the socket is
// unknown or the question cannot be asked.
// On Windows the socket is found in the system's TCP table and its owning process's token user
// read; nothing as well when the owner stays 0 for half a second (under wine a socket its
// process has not used yet, and every process of the host) or its user cannot be learnt, so
// such a peer is unnamed. The answer is read like userId(): it is
// userId() exactly when the owner's security identifier is ours as a whole; another user's is
// its last number, or that number with every bit flipped when it equals ours (users of two
// domains may share a last number), so it never passes for us.
std::optional<std::uint32_t> localPeerOwner(const void* peerAddress, std::size_t length,
                                            const LoopbackAddress& listener);

// The 14 bytes after the address family, each as a signed decimal number joined with ".";
// only the bytes the address holds are printed.
std::string addressBytesText(const void* address, std::size_t length);

} // namespace quillar::platform
