// Loopback ports from the kernel's TCP tables, and loopback socket addresses.
#include "platform/net/net_ports.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "base/ascii.h"
#include "base/unique_fd.h"

namespace quillar::platform {

namespace {

// Answers who uses a loopback port from two kernel sources: the text tables under /proc/net, and a
// sock_diag netlink query for the owner of a connected peer. Table lines are cut into words and
// their addresses compared with a loopback text built in the kernel's own format. The peer query
// copies both ends of the connection into one request, sends it on the calling thread's socket and
// takes the uid from the reply. Whatever cannot be read or asked ends as false or nothing.
static_assert(sizeof(sockaddr_in6) <= 32, "address storage too small");

// The kernel prints each 32-bit word of an address as it sits in memory, read as a native
// integer with "%08X"; build the expected text the same way.
std::string kernelAddressText(const unsigned char* bytes, std::size_t count) {
    std::string text;
    for (std::size_t at = 0; at < count; at += 4) {
        std::uint32_t word = 0;
        std::memcpy(&word, bytes + at, 4);
        char piece[9];
        std::snprintf(piece, sizeof piece, "%08X", word);
        text += piece;
    }
    return text;
}

// Each text is built on first use and then shared; the initialisation of a local static is safe
// between threads.
const std::string& loopbackText(bool ipv6) {
    static const std::string v4 = [] {
        const unsigned char bytes[4] = {127, 0, 0, 1};
        return kernelAddressText(bytes, 4);
    }();
    static const std::string v6 = [] {
        unsigned char bytes[16] = {};
        bytes[15] = 1;
        return kernelAddressText(bytes, 16);
    }();
    return ipv6 ? v6 : v4;
}

// "ADDRESS:PORT" with the address in the kernel's hex form and a four-digit hex port.
bool addressMatches(std::string_view word, std::uint16_t port, bool ipv6) {
    const std::size_t colon = word.find(':');
    // Exactly four digits must follow the colon, which also keeps value within 16 bits: "1F90"
    // gives 8080.
    if (colon == std::string_view::npos || word.size() - colon - 1 != 4)
        return false;
    unsigned value = 0;
    for (char c : word.substr(colon + 1)) {
        const int digit = hexDigitValue(c);
        if (digit < 0)
            return false;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return value == port && equalsIgnoringCase(word.substr(0, colon), loopbackText(ipv6));
}

// Cuts the next blank-separated word off the front of rest, so successive calls walk the columns
// of a line. At the end of the line it returns an empty word, which callers use to notice missing
// columns. The word points into the caller's text and copies nothing.
std::string_view nextWord(std::string_view& rest) {
    std::size_t start = 0;
    while (start < rest.size() && (rest[start] == ' ' || rest[start] == '\t'))
        ++start;
    std::size_t end = start;
    while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t')
        ++end;
    std::string_view word = rest.substr(start, end - start);
    rest.remove_prefix(end);
    return word;
}

// One sock_diag socket per thread: the listeners ask from their own threads, one question at a
// time each.
int diagnosticsSocket() {
    // Opened on the thread's first question and kept until the thread ends. Sharing one socket
    // between threads could hand one thread the answer to another's question.
    thread_local UniqueFd socket(
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    return socket.get();
}

// Netlink messages start at four-byte boundaries.
constexpr std::size_t netlinkAligned(std::size_t length) {
    // Rounds up to a multiple of four: 17 becomes 20, and 16 stays 16.
    return (length + 3) & ~std::size_t{3};
}

// The uid of the first socket record in a reply; nothing for an error or an empty reply.
std::optional<std::uint32_t> ownerInReply(const unsigned char* data, std::size_t length) {
    constexpr std::size_t headerRoom = netlinkAligned(sizeof(nlmsghdr));
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= length;) {
        nlmsghdr header{};
        std::memcpy(&header, data + at, sizeof header);
        // A length below the header size could leave the loop standing still, and one beyond the
        // remaining bytes would read past the reply. The subtraction cannot wrap, because the loop
        // condition keeps at below length.
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length - at)
            return std::nullopt;
        if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            header.nlmsg_len >= headerRoom + sizeof(inet_diag_msg)) {
            inet_diag_msg record{};
            std::memcpy(&record, data + at + headerRoom, sizeof record);
            return record.idiag_uid;
        }
        // An error message is also how the kernel reports that no such socket exists.
        if (header.nlmsg_type == NLMSG_ERROR || header.nlmsg_type == NLMSG_DONE)
            return std::nullopt;
        // The rounding may carry at past length; the loop condition then ends the walk.
        at += netlinkAligned(header.nlmsg_len);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::uint32_t> localPeerOwner(const void* peerAddress, std::size_t length,
                                            const LoopbackAddress& listener) {
    if (peerAddress == nullptr || length < sizeof(sockaddr_in))
        return std::nullopt;
    sa_family_t family = 0;
    std::memcpy(&family,
                static_cast<const unsigned char*>(peerAddress) + offsetof(sockaddr, sa_family),
                sizeof family);
    // Past this point both addresses have the same family, so one branch can read the two with the
    // same structure.
    if (family != listener.family())
        return std::nullopt;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } question{};
    question.header.nlmsg_len = sizeof question;
    question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without a dump flag the kernel looks up the one socket named by the id instead of listing
    // many.
    question.header.nlmsg_flags = NLM_F_REQUEST;
    question.header.nlmsg_seq = 1;
    question.request.sdiag_family = static_cast<std::uint8_t>(family);
    question.request.sdiag_protocol = IPPROTO_TCP;
    // Every state bit is set, so the request names no particular TCP state.
    question.request.idiag_states = ~0u;
    // The client's socket: its own end is the peer address, its remote end the listener.
    inet_diag_sockid& id = question.request.id;
    // The cookie would pin one known socket; this value tells the kernel not to compare it.
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (family == AF_INET) {
        sockaddr_in peer{};
        sockaddr_in own{};
        std::memcpy(&peer, peerAddress, sizeof peer);
        std::memcpy(&own, listener.data(), sizeof own);
        // Ports and addresses are copied as they are, since both structures hold them in network
        // order. For a client on port 50000 talking to a listener on 8080, the source is 50000 and
        // the destination 8080, which picks the client's socket and not the accepted one.
        id.idiag_sport = peer.sin_port;
        id.idiag_dport = own.sin_port;
        std::memcpy(id.idiag_src, &peer.sin_addr, sizeof peer.sin_addr);
        std::memcpy(id.idiag_dst, &own.sin_addr, sizeof own.sin_addr);
    } else if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 peer{};
        sockaddr_in6 own{};
        std::memcpy(&peer, peerAddress, sizeof peer);
        std::memcpy(&own, listener.data(), sizeof own);
        id.idiag_sport = peer.sin6_port;
        id.idiag_dport = own.sin6_port;
        std::memcpy(id.idiag_src, &peer.sin6_addr, sizeof peer.sin6_addr);
        std::memcpy(id.idiag_dst, &own.sin6_addr, sizeof own.sin6_addr);
    } else {
        return std::nullopt;
    }

    const int fd = diagnosticsSocket();
    if (fd < 0)
        return std::nullopt;
    sockaddr_nl kernel{};
    // The port id stays zero, which addresses the kernel itself.
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(fd, &question, sizeof question, 0, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof question))
        return std::nullopt;
    alignas(nlmsghdr) unsigned char reply[8192];
    // Repeats only when a signal interrupts the read; the first datagram received decides the
    // answer.
    for (;;) {
        const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        return ownerInReply(reply, static_cast<std::size_t>(got));
    }
}

bool tcpLineUsesPort(std::string_view line, std::uint16_t port, bool ipv6) noexcept {
    std::string_view rest = line;
    const std::string_view slot = nextWord(rest);
    const std::string_view local = nextWord(rest);
    const std::string_view foreign = nextWord(rest);
    const std::string_view state = nextWord(rest);
    // A table row starts with a slot number such as "0:", while the heading's first word has no
    // colon at its end.
    if (slot.empty() || slot.back() != ':' || state.empty())
        return false;
    if (!equalsIgnoringCase(state, "0A") && state != "01")
        return false;
    return addressMatches(local, port, ipv6) || addressMatches(foreign, port, ipv6);
}

bool tcpTableUsesPort(std::string_view table, std::uint16_t port, bool ipv6) noexcept {
    while (!table.empty()) {
        const std::size_t end = table.find('\n');
        // On a last line without a newline, end is npos and substr takes all that is left, so that
        // line is tested too.
        const std::string_view line = table.substr(0, end);
        if (tcpLineUsesPort(line, port, ipv6))
            return true;
        if (end == std::string_view::npos)
            break;
        table.remove_prefix(end + 1);
    }
    return false;
}

bool isLoopbackPortInUse(std::uint16_t port, bool ipv6) {
    std::ifstream stream(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!stream)
        return false;
    for (std::string line; std::getline(stream, line);)
        if (tcpLineUsesPort(line, port, ipv6))
            return true;
    return false;
}

std::optional<std::uint32_t> tcpLineListenerOwner(std::string_view line, std::uint16_t port,
                                                  bool ipv6) noexcept {
    std::string_view rest = line;
    const std::string_view slot = nextWord(rest);
    const std::string_view local = nextWord(rest);
    nextWord(rest); // the foreign address
    const std::string_view state = nextWord(rest);
    if (slot.empty() || slot.back() != ':' || !equalsIgnoringCase(state, "0A") ||
        !addressMatches(local, port, ipv6))
        return std::nullopt;
    // With these three columns passed, the next word is the uid: after state "0A", the words
    // "00000000:00000000 00:00000000 00000000 1000" give 1000.
    for (int skipped = 0; skipped < 3; ++skipped) // queues, timer, retransmits
        nextWord(rest);
    const std::string_view owner = nextWord(rest);
    // Ten digits hold the largest 32-bit number, 4294967295, and cannot overflow the 64-bit sum; a
    // ten-digit value above it is turned away after the loop.
    if (owner.empty() || owner.size() > 10)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : owner) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > UINT32_MAX)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

bool isLoopbackPortHeldByAnotherUser(std::uint16_t port, bool ipv6) {
    std::ifstream stream(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!stream)
        return false;
    for (std::string line; std::getline(stream, line);) {
        const std::optional<std::uint32_t> owner = tcpLineListenerOwner(line, port, ipv6);
        // A listener of our own does not end the search, since a later row may show another user's
        // on the same port. The comparison uses the effective user id.
        if (owner && *owner != ::geteuid())
            return true;
    }
    return false;
}

} // namespace quillar::platform
