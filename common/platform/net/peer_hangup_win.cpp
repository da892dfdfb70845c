// Hang-ups through WSAPoll: POLLHUP and POLLERR are a connection that is gone; a socket that is
// readable is looked at with a one-byte MSG_PEEK, where nothing to read means the peer closed
// its side and a byte is data, which stays for its reader.
#include "platform/net/peer_hangup.h"

#include <winsock2.h>

namespace quillar::platform {
namespace {

// Whether a readable socket's peer has closed: the look leaves what it sees in the socket.
bool closedByPeer(SOCKET socket) {
    char byte = 0;
    const int got = ::recv(socket, &byte, 1, MSG_PEEK);
    if (got > 0)
        return false;
    if (got == 0)
        return true;
    const int error = ::WSAGetLastError();
    return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAENETRESET ||
           error == WSAESHUTDOWN;
}

} // namespace

std::vector<bool> peersHungUp(std::span<const SocketHandle> sockets) {
    std::vector<bool> gone(sockets.size(), false);
    if (sockets.empty())
        return gone;
    std::vector<WSAPOLLFD> watched(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i)
        watched[i] = {static_cast<SOCKET>(sockets[i]), POLLRDNORM, 0};
    const int ready = ::WSAPoll(watched.data(), static_cast<ULONG>(watched.size()), 0);
    if (ready <= 0)
        return gone;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        const SHORT events = watched[i].revents;
        if ((events & POLLNVAL) != 0)
            continue;
        gone[i] = (events & (POLLHUP | POLLERR)) != 0 ||
                  ((events & POLLRDNORM) != 0 && closedByPeer(watched[i].fd));
    }
    return gone;
}

} // namespace quillar::platform
