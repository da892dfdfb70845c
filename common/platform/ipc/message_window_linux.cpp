// Message windows as Unix-domain stream sockets in the user's private IPC folder. One connection
// carries one frame (window_frame.h); the receiver serves every connection from pump() with
// poll(), so no peer can stall it.
#include "platform/ipc/message_window.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "platform/desktop/session_events.h"
#include "platform/files/file_names.h"
#include "platform/files/folders.h"
#include "platform/ipc/window_frame.h"

namespace quillar::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A connection that has not delivered its whole frame by then is closed.
constexpr auto frameTimeLimit = std::chrono::seconds(1);
constexpr std::size_t maxConnections = 64;
constexpr int listenBacklog = 64;
// Posts and probes do not wait for the receiver, but its backlog may be full for a moment.
constexpr int connectLimitMs = 2000;

struct WindowPaths {
    std::string socket, lock;
};

// Keeps every class name one file inside the window folder: "/", "%" and NUL are written as
// %XX, and so is a leading "." (no "..", no hidden names; the lock folder ".lock" is safe).
std::string encodeClassName(const std::string& name) {
    return encodeFileName(name, true);
}

// Nothing for an empty name, a missing IPC folder or a socket path longer than sun_path holds
// (never cut: a cut name would be another window's).
std::optional<WindowPaths> windowPaths(const std::string& className, bool createFolders) {
    if (className.empty())
        return std::nullopt;
    const std::string base = ipcBasePath();
    if (base.empty())
        return std::nullopt;
    const std::string folder = base + "/win";
    const std::string name = encodeClassName(className);
    WindowPaths paths{folder + "/" + name, folder + "/.lock/" + name};
    if (paths.socket.size() >= sizeof(sockaddr_un::sun_path))
        return std::nullopt;
    if (createFolders && !makePrivateFolder(folder + "/.lock"))
        return std::nullopt;
    return paths;
}

sockaddr_un socketAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    return address;
}

int millisecondsUntil(std::optional<Clock::time_point> deadline) {
    if (!deadline)
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

bool pastDeadline(std::optional<Clock::time_point> deadline) {
    return deadline && Clock::now() >= *deadline;
}

// Waits for the events on one descriptor; false on time-out or a poll failure.
bool waitFor(int fd, short events, std::optional<Clock::time_point> deadline) {
    for (;;) {
        pollfd watch{fd, events, 0};
        const int ready = ::poll(&watch, 1, millisecondsUntil(deadline));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

// A non-blocking connection to the socket; errno tells why there is none.
UniqueFd connectTo(const std::string& path, std::optional<Clock::time_point> deadline) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return {};
    const sockaddr_un address = socketAddress(path);
    for (;;) {
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return fd;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN) // a full backlog is the only reason to try again
            return {};
        if (pastDeadline(deadline)) {
            errno = ETIMEDOUT;
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::optional<uid_t> peerUid(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return std::nullopt;
    return credentials.uid;
}

bool writeAll(int fd, std::string_view bytes, std::optional<Clock::time_point> deadline) {
    while (!bytes.empty()) {
        const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && errno == EAGAIN) {
            if (!waitFor(fd, POLLOUT, deadline))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

std::optional<Clock::time_point> deadlineIn(int timeoutMs) {
    if (timeoutMs < 0)
        return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

// Connects to a window of this user; an empty descriptor when there is none.
UniqueFd connectToWindow(const std::string& className, std::optional<Clock::time_point> deadline) {
    const auto paths = windowPaths(className, false);
    if (!paths)
        return {};
    UniqueFd fd = connectTo(paths->socket, deadline);
    // The folder is private, but never hand a record to a listener of another user.
    if (fd && peerUid(fd.get()) != ::geteuid())
        return {};
    return fd;
}

bool deliver(const std::string& className, const WindowMessage& message, frame::Kind kind,
             std::optional<Clock::time_point> deadline) {
    const std::string bytes = frame::encode(kind, message);
    if (bytes.empty())
        return false;
    UniqueFd fd = connectToWindow(className, deadline);
    if (!fd || !writeAll(fd.get(), bytes, deadline))
        return false;
    if (kind == frame::Kind::post)
        return true;
    for (;;) {
        char answer = 0;
        const ssize_t got = ::recv(fd.get(), &answer, 1, 0);
        // The ack, or the end of a receiver that handled the frame and then ended.
        if (got >= 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN || !waitFor(fd.get(), POLLIN, deadline))
            return false;
    }
}

class SocketWindow final : public MessageWindow {
  public:
    SocketWindow(WindowProcedure procedure, RefusedPeer refused, std::string socketPath,
                 UniqueFd lock, UniqueFd listener)
        : procedure_(std::move(procedure)), refused_(std::move(refused)),
          socketPath_(std::move(socketPath)), lock_(std::move(lock)),
          listener_(std::move(listener)) {}

    ~SocketWindow() override {
        // Still ours: a replacement needs the lock, which is released only below.
        ::unlink(socketPath_.c_str());
    }

    bool pump(int timeoutMs) override {
        const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
        for (;;) {
            std::vector<Ready> ready;
            takeSessionEvents(ready);
            if (!ready.empty()) {
                dispatch(ready);
                return true;
            }

            std::vector<pollfd> watches;
            watches.push_back({listener_.get(), POLLIN, 0});
            for (const auto& connection : connections_)
                watches.push_back({connection.fd.get(), POLLIN, 0});
            int waitMs = millisecondsUntil(deadline);
            if (!connections_.empty())
                waitMs = std::min(waitMs,
                                  millisecondsUntil(connections_.front().started + frameTimeLimit));
            if (session_) {
                watches.push_back({session_->fd(), session_->pollEvents(), 0});
                const int busMs = session_->timeoutMs();
                if (busMs >= 0)
                    waitMs = std::min(waitMs, busMs);
            }

            const int count = ::poll(watches.data(), watches.size(), waitMs);
            if (count < 0 && errno != EINTR)
                return false;
            if (count > 0) {
                if (watches[0].revents & (POLLERR | POLLNVAL))
                    return false;
                readConnections(watches, ready);
                if (watches[0].revents & POLLIN)
                    acceptConnections();
            }
            dropExpired();
            takeSessionEvents(ready);
            if (!ready.empty()) {
                dispatch(ready);
                return true;
            }
            if (Clock::now() >= deadline)
                return true;
        }
    }

    bool watchSessionEvents() override {
        if (!session_)
            session_ = openSessionEvents();
        return session_ != nullptr;
    }

  private:
    struct Connection {
        UniqueFd fd;
        Clock::time_point started;
        std::string buffer;
    };

    // A whole frame that waits for the procedure; a send keeps its connection for the ack.
    struct Ready {
        WindowMessage message;
        UniqueFd replyTo;
    };

    void acceptConnections() {
        for (;;) {
            UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!fd) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            const auto uid = peerUid(fd.get());
            if (uid != ::geteuid()) {
                fd.reset();
                if (refused_)
                    refused_(uid);
                continue;
            }
            if (connections_.size() >= maxConnections)
                connections_.erase(connections_.begin()); // the oldest pending one
            connections_.push_back({std::move(fd), Clock::now(), {}});
        }
    }

    // Reads from every connection poll() marked; whole frames move to ready, broken or refused
    // connections are closed. The poll entries follow the listener in connection order.
    void readConnections(const std::vector<pollfd>& watches, std::vector<Ready>& ready) {
        std::vector<Connection> kept;
        kept.reserve(connections_.size());
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            auto& connection = connections_[i];
            if (watches[i + 1].revents == 0) {
                kept.push_back(std::move(connection));
                continue;
            }
            switch (readFrame(connection)) {
            case ReadResult::pending:
                kept.push_back(std::move(connection));
                break;
            case ReadResult::complete: {
                auto parsed = frame::parse(connection.buffer);
                ready.push_back({std::move(parsed.message), parsed.kind == frame::Kind::send
                                                                ? std::move(connection.fd)
                                                                : UniqueFd()});
                break;
            }
            case ReadResult::closed:
                break;
            }
        }
        connections_ = std::move(kept);
    }

    enum class ReadResult { pending, complete, closed };

    // Reads no further than the frame: nothing a peer sends can grow the buffer past one frame.
    static ReadResult readFrame(Connection& connection) {
        for (;;) {
            const auto parsed = frame::parse(connection.buffer);
            if (parsed.status == frame::Status::invalid)
                return ReadResult::closed;
            if (parsed.status == frame::Status::complete)
                return ReadResult::complete;
            const std::size_t have = connection.buffer.size();
            connection.buffer.resize(parsed.wanted);
            const ssize_t got = ::recv(connection.fd.get(), connection.buffer.data() + have,
                                       parsed.wanted - have, 0);
            connection.buffer.resize(have + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
            if (got > 0)
                continue;
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && errno == EAGAIN)
                return ReadResult::pending;
            return ReadResult::closed; // end (a probe, or a peer that gave up) or an error
        }
    }

    void dropExpired() {
        const auto now = Clock::now();
        std::erase_if(connections_,
                      [&](const Connection& c) { return now - c.started >= frameTimeLimit; });
    }

    void takeSessionEvents(std::vector<Ready>& ready) {
        if (!session_)
            return;
        std::vector<std::uint64_t> codes;
        const bool alive = session_->process(codes);
        for (const auto code : codes)
            ready.push_back({WindowMessage{wmSessionChange, code, 0, {}}, UniqueFd()});
        if (!alive)
            session_.reset();
    }

    // Runs the procedure for each message in arrival order; a send is acknowledged only after
    // the procedure returned. The batch is local, so a procedure may pump again.
    void dispatch(std::vector<Ready>& ready) {
        for (auto& item : ready) {
            if (procedure_)
                procedure_(item.message);
            if (item.replyTo) {
                const char answer = frame::ack;
                [[maybe_unused]] const auto sent =
                    ::send(item.replyTo.get(), &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                item.replyTo.reset();
            }
        }
    }

    WindowProcedure procedure_;
    RefusedPeer refused_;
    std::string socketPath_;
    UniqueFd lock_;
    UniqueFd listener_;
    std::vector<Connection> connections_;
    std::unique_ptr<SessionEvents> session_;
};

} // namespace

std::unique_ptr<MessageWindow> createMessageWindow(const std::string& className,
                                                   WindowProcedure procedure, RefusedPeer refused) {
    const auto paths = windowPaths(className, true);
    if (!paths)
        return nullptr;
    // The lock orders creators: whoever holds it owns the socket path, so two creators never
    // both see a stale socket and bind in turn.
    UniqueFd lock(::open(paths->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock)
        return nullptr;
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
        if (errno != EINTR)
            return nullptr;

    struct stat info {};
    if (::lstat(paths->socket.c_str(), &info) == 0) {
        // Stale only when nobody answers: left by a holder that ended without removing it.
        if (connectTo(paths->socket, Clock::now() + std::chrono::milliseconds(connectLimitMs)) ||
            errno != ECONNREFUSED)
            return nullptr;
        if (::unlink(paths->socket.c_str()) != 0 && errno != ENOENT)
            return nullptr;
    }

    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener)
        return nullptr;
    const sockaddr_un address = socketAddress(paths->socket);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return nullptr;
    if (::listen(listener.get(), listenBacklog) != 0) {
        ::unlink(paths->socket.c_str());
        return nullptr;
    }
    return std::make_unique<SocketWindow>(std::move(procedure), std::move(refused), paths->socket,
                                          std::move(lock), std::move(listener));
}

bool findMessageWindow(const std::string& className) {
    return static_cast<bool>(
        connectToWindow(className, Clock::now() + std::chrono::milliseconds(connectLimitMs)));
}

bool sendWindowMessage(const std::string& className, const WindowMessage& message, int timeoutMs) {
    return deliver(className, message, frame::Kind::send, deadlineIn(timeoutMs));
}

bool postWindowMessage(const std::string& className, const WindowMessage& message) {
    return deliver(className, message, frame::Kind::post,
                   Clock::now() + std::chrono::milliseconds(connectLimitMs));
}

} // namespace quillar::platform
