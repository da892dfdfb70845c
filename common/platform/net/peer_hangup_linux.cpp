// Hang-ups through poll: POLLRDHUP is the peer's end of its writing side (a FIN), POLLHUP and
// POLLERR a connection that is gone; POLLIN alone is data, which stays for its reader.
#include "platform/net/peer_hangup.h"

#include <poll.h>

#include <cerrno>

namespace quillar::platform {

std::vector<bool> peersHungUp(std::span<const SocketHandle> sockets) {
    std::vector<bool> gone(sockets.size(), false);
    if (sockets.empty())
        return gone;
    std::vector<pollfd> watched(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i)
        watched[i] = {static_cast<int>(sockets[i]), POLLRDHUP, 0};
    int ready = -1;
    do
        ready = ::poll(watched.data(), watched.size(), 0);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return gone;
    for (std::size_t i = 0; i < sockets.size(); ++i)
        gone[i] = (watched[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 &&
                  (watched[i].revents & POLLNVAL) == 0;
    return gone;
}

} // namespace quillar::platform
