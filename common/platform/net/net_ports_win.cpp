// Loopback ports from the system's TCP tables with their owning processes, and loopback socket
// addresses in Winsock's form. A socket's user is its owning process's token user.
#include "platform/net/net_ports.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <windows.h>
#include <wtsapi32.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "platform/system/win32_support_win.h"

namespace quillar::platform {

namespace {

static_assert(sizeof(sockaddr_in6) <= 32, "address storage too small");

// How long a connection whose owner is not named yet is looked at again.
constexpr auto unnamedPatience = std::chrono::milliseconds(500);

// One connection or listener of the table: addresses as their bytes (4 or 16), ports in host
// byte order.
struct TcpRow {
    unsigned char local[16] = {};
    std::uint16_t localPort = 0;
    unsigned char remote[16] = {};
    std::uint16_t remotePort = 0;
    DWORD state = 0;
    DWORD owner = 0;
};

// The table keeps ports in network byte order in the low half of a double word.
std::uint16_t tablePort(DWORD value) {
    return ntohs(static_cast<u_short>(value & 0xFFFF));
}

// Every TCP socket of the family with its owning process; nothing when the table cannot be read.
std::optional<std::vector<TcpRow>> tcpRows(bool ipv6) {
    const ULONG family = ipv6 ? AF_INET6 : AF_INET;
    std::vector<unsigned char> buffer;
    DWORD size = 0;
    DWORD status = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between the question for its size and the reading.
    for (int attempt = 0; attempt < 4 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.resize(size);
        status = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE,
                                       family, TCP_TABLE_OWNER_PID_ALL, 0);
    }
    if (status != NO_ERROR)
        return std::nullopt;
    std::vector<TcpRow> rows;
    if (ipv6) {
        const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID& entry = table->table[i];
            TcpRow row;
            std::memcpy(row.local, entry.ucLocalAddr, 16);
            std::memcpy(row.remote, entry.ucRemoteAddr, 16);
            row.localPort = tablePort(entry.dwLocalPort);
            row.remotePort = tablePort(entry.dwRemotePort);
            row.state = entry.dwState;
            row.owner = entry.dwOwningPid;
            rows.push_back(row);
        }
    } else {
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& entry = table->table[i];
            TcpRow row;
            std::memcpy(row.local, &entry.dwLocalAddr, 4); // network byte order already
            std::memcpy(row.remote, &entry.dwRemoteAddr, 4);
            row.localPort = tablePort(entry.dwLocalPort);
            row.remotePort = tablePort(entry.dwRemotePort);
            row.state = entry.dwState;
            row.owner = entry.dwOwningPid;
            rows.push_back(row);
        }
    }
    return rows;
}

std::size_t addressSize(bool ipv6) {
    return ipv6 ? 16 : 4;
}

bool isLoopback(const unsigned char* address, bool ipv6) {
    static const unsigned char v4[4] = {127, 0, 0, 1};
    static const unsigned char v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(address, ipv6 ? v6 : v4, addressSize(ipv6)) == 0;
}

bool isAny(const unsigned char* address, bool ipv6) {
    static const unsigned char zero[16] = {};
    return std::memcmp(address, zero, addressSize(ipv6)) == 0;
}

std::vector<unsigned char> sidBytes(PSID sid) {
    const auto* first = static_cast<const unsigned char*>(sid);
    return std::vector<unsigned char>(first, first + ::GetLengthSid(sid));
}

// The user of a process that may not be opened, as the session service lists it for anyone.
std::optional<std::vector<unsigned char>> listedUser(DWORD pid) {
    WTS_PROCESS_INFOW* processes = nullptr;
    DWORD count = 0;
    if (!::WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &processes, &count))
        return std::nullopt;
    std::optional<std::vector<unsigned char>> user;
    for (DWORD i = 0; i < count; ++i)
        if (processes[i].ProcessId == pid && processes[i].pUserSid != nullptr &&
            ::IsValidSid(processes[i].pUserSid))
            user = sidBytes(processes[i].pUserSid);
    ::WTSFreeMemory(processes);
    return user;
}

// The token user of a process as its security identifier's bytes; nothing when the process is
// not named (owner 0: the system's idle process, or under wine a socket no process of wine has
// used yet, and every socket of the host's own processes) or its user cannot be learnt.
std::optional<std::vector<unsigned char>> processUser(DWORD pid) {
    if (pid == 0)
        return std::nullopt;
    if (pid == ::GetCurrentProcessId()) {
        const PSID ours = win::userSid();
        if (ours == nullptr)
            return std::nullopt;
        return sidBytes(ours);
    }
    const win::UniqueHandle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    HANDLE token = nullptr;
    if (!process || !::OpenProcessToken(process.get(), TOKEN_QUERY, &token))
        return listedUser(pid); // another user's, as a rule
    const win::UniqueHandle ownedToken(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0)
        return std::nullopt;
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return std::nullopt;
    const PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    if (!::IsValidSid(user))
        return std::nullopt;
    return sidBytes(user);
}

bool isOurs(std::vector<unsigned char>& sid) {
    const PSID ours = win::userSid();
    return ours != nullptr && ::EqualSid(sid.data(), ours);
}

// The last number of a security identifier (its relative id).
std::uint32_t relativeId(std::vector<unsigned char>& sid) {
    const UCHAR parts = *::GetSidSubAuthorityCount(sid.data());
    return parts == 0 ? 0 : *::GetSidSubAuthority(sid.data(), parts - 1u);
}

bool usesPort(const TcpRow& row, std::uint16_t port, bool ipv6) {
    return (row.state == MIB_TCP_STATE_LISTEN || row.state == MIB_TCP_STATE_ESTAB) &&
           ((row.localPort == port && isLoopback(row.local, ipv6)) ||
            (row.remotePort == port && isLoopback(row.remote, ipv6)));
}

} // namespace

bool isLoopbackPortInUse(std::uint16_t port, bool ipv6) {
    const auto rows = tcpRows(ipv6);
    if (!rows)
        return false;
    for (const TcpRow& row : *rows)
        if (usesPort(row, port, ipv6))
            return true;
    return false;
}

bool isLoopbackPortHeldByAnotherUser(std::uint16_t port, bool ipv6) {
    const auto rows = tcpRows(ipv6);
    if (!rows)
        return false;
    for (const TcpRow& row : *rows) {
        if (row.state != MIB_TCP_STATE_LISTEN || row.localPort != port ||
            !(isLoopback(row.local, ipv6) || isAny(row.local, ipv6)))
            continue;
        auto owner = processUser(row.owner);
        if (owner && !isOurs(*owner))
            return true;
    }
    return false;
}

std::optional<std::uint32_t> localPeerOwner(const void* peerAddress, std::size_t length,
                                            const LoopbackAddress& listener) {
    if (peerAddress == nullptr || length < sizeof(sockaddr_in))
        return std::nullopt;
    ADDRESS_FAMILY family = 0;
    std::memcpy(&family,
                static_cast<const unsigned char*>(peerAddress) + offsetof(sockaddr, sa_family),
                sizeof family);
    if (family != listener.family())
        return std::nullopt;

    const bool ipv6 = family == AF_INET6;
    unsigned char peerBytes[16] = {};
    unsigned char ownBytes[16] = {};
    std::uint16_t peerPort = 0;
    if (family == AF_INET) {
        sockaddr_in peer{};
        sockaddr_in own{};
        std::memcpy(&peer, peerAddress, sizeof peer);
        std::memcpy(&own, listener.data(), sizeof own);
        std::memcpy(peerBytes, &peer.sin_addr, 4);
        std::memcpy(ownBytes, &own.sin_addr, 4);
        peerPort = ntohs(peer.sin_port);
    } else if (ipv6 && length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 peer{};
        sockaddr_in6 own{};
        std::memcpy(&peer, peerAddress, sizeof peer);
        std::memcpy(&own, listener.data(), sizeof own);
        std::memcpy(peerBytes, &peer.sin6_addr, 16);
        std::memcpy(ownBytes, &own.sin6_addr, 16);
        peerPort = ntohs(peer.sin6_port);
    } else {
        return std::nullopt;
    }

    // Wine names a socket's process only once that process has used the socket itself (a
    // client does at once, with its first bytes); until then, and for every process of the
    // host, the owner reads 0. The table is asked again for a short while before the peer
    // counts as unnamed. Windows names the owner from the start.
    const auto deadline = std::chrono::steady_clock::now() + unnamedPatience;
    const std::size_t bytes = addressSize(ipv6);
    for (;;) {
        const auto rows = tcpRows(ipv6);
        if (!rows)
            return std::nullopt;
        const TcpRow* client = nullptr;
        for (const TcpRow& row : *rows)
            // The client's socket: its own end is the peer address, its remote end the listener.
            if (row.localPort == peerPort && row.remotePort == listener.port() &&
                std::memcmp(row.local, peerBytes, bytes) == 0 &&
                std::memcmp(row.remote, ownBytes, bytes) == 0)
                client = &row;
        if (client == nullptr)
            return std::nullopt;
        if (client->owner == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        auto owner = processUser(client->owner);
        if (!owner)
            return std::nullopt;
        const std::uint32_t ourId = userId();
        if (isOurs(*owner))
            return ourId;
        // Another user whose last number is ours (a user of another domain) must not pass
        // for us.
        const std::uint32_t theirs = relativeId(*owner);
        return theirs == ourId ? ~theirs : theirs;
    }
}

} // namespace quillar::platform
