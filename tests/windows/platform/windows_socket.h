// A Winsock socket that closes with its owner, for the tests that make connections of their own.
#pragma once

#include <winsock2.h>

#include <utility>

namespace quillar::testing {

class Socket {
  public:
    Socket() = default;
    explicit Socket(SOCKET socket) : socket_(socket) {}
    ~Socket() { reset(); }
    Socket(Socket&& other) noexcept : socket_(std::exchange(other.socket_, INVALID_SOCKET)) {}
    Socket& operator=(Socket&& other) noexcept {
        reset(std::exchange(other.socket_, INVALID_SOCKET));
        return *this;
    }
    SOCKET get() const { return socket_; }
    explicit operator bool() const { return socket_ != INVALID_SOCKET; }
    void reset(SOCKET socket = INVALID_SOCKET) {
        if (socket_ != INVALID_SOCKET)
            ::closesocket(socket_);
        socket_ = socket;
    }

  private:
    SOCKET socket_ = INVALID_SOCKET;
};

} // namespace quillar::testing
