// Whether the peer of a connected socket has gone: it closed its side or the connection broke.
// Data waiting to be read is not a hang-up, and nothing is read or changed on the socket.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quillar::platform {

// A connected socket as the system names it (a descriptor here, a SOCKET elsewhere).
using SocketHandle = std::intptr_t;

// For each socket, at once and without waiting, whether its peer has hung up. A handle the
// system does not know counts as not hung up.
std::vector<bool> peersHungUp(std::span<const SocketHandle> sockets);

} // namespace quillar::platform
