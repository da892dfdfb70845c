// A listening socket on 127.0.0.1 that stands for another program on a fixed port.
#pragma once

#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace quillar::testing {

// A listening socket on 127.0.0.1:port, held by this process or, as root, by a child that runs
// as the user "nobody" (another user's service); closed (the child ended) when it goes. holds()
// is false when the socket could not be had (without root, no other user).
class PortHolder {
  public:
    PortHolder(std::uint16_t port, bool anotherUser) {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        if (!anotherUser) {
            socket_ = listenOn(port);
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ready[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(1);
            const int fd = listenOn(port);
            const char said = fd >= 0 ? 'y' : 'n';
            if (::write(ready[1], &said, 1) != 1)
                ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char said = 'n';
        if (::read(ready[0], &said, 1) == 1 && said == 'y')
            socket_ = 0; // the child's
        ::close(ready[0]);
    }
    ~PortHolder() {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        } else if (socket_ > 0) {
            ::close(socket_);
        }
    }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool holds() const { return socket_ >= 0; }

  private:
    static int listenOn(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 4) != 0)
            return -1;
        return fd;
    }
    int socket_ = -1;
    pid_t child_ = -1;
};

} // namespace quillar::testing
