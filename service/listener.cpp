// The listeners: one HTTPS engine per free port and address family.
#include "listener.h"

#include <microhttpd.h>

#include <string>

#include "base/product.h"
#include "gate.h"
#include "log/log.h"

namespace quillar::service {

// Turns a loopback address, a certificate and a key into a running libmicrohttpd engine.
// startListener checks the address family and the port, then calls startEngine with the gate's
// callbacks; startEngine takes its flags from listenerFlags and pairs the daemon with its own copy
// of the address in a Listener. A refusal at either level comes back as an empty Listener, so
// callers test the result as a bool.
void DaemonStopper::operator()(MHD_Daemon* daemon) const noexcept {
    MHD_stop_daemon(daemon);
}

Listener::Listener(std::unique_ptr<platform::LoopbackAddress> address, MHD_Daemon* daemon) noexcept
    : address_(std::move(address)), daemon_(daemon) {}

RequestHandlers gateHandlers() {
    return {&answerRequest, &requestCompleted};
}

unsigned listenerFlags(bool ipv6) {
#ifdef _WIN32
    // Windows has no epoll: the engine's own thread waits on the best the system offers.
    constexpr unsigned polling = MHD_USE_AUTO_INTERNAL_THREAD;
#else
    constexpr unsigned polling = MHD_USE_EPOLL_INTERNAL_THREAD;
#endif
    // Without the suspend flag the engine would not let a request's connection be parked until its
    // answer is ready.
    unsigned flags = MHD_USE_ERROR_LOG | MHD_USE_TLS | polling | MHD_ALLOW_SUSPEND_RESUME;
    if (ipv6)
        flags |= MHD_USE_IPv6;
    return flags;
}

Listener startEngine(const platform::LoopbackAddress& address, const char* cert, const char* key,
                     const char* priorities, const RequestHandlers& handlers, bool checkPeers) {
    // The accept policy reads the listener's own address for the peer check.
    auto own = std::make_unique<platform::LoopbackAddress>(address);
    // The option list is variadic and unchecked: each option must be followed by exactly the
    // arguments it expects, and MHD_OPTION_END must close the list. The logger comes first so that
    // complaints about later options reach it.
    MHD_Daemon* daemon = MHD_start_daemon(
        listenerFlags(address.isIPv6()), address.port(), checkPeers ? &checkClientAddress : nullptr,
        own.get(), handlers.answer, nullptr, MHD_OPTION_EXTERNAL_LOGGER, &logEngineMessage, nullptr,
        MHD_OPTION_SOCK_ADDR, own->data(), MHD_OPTION_HTTPS_MEM_CERT, cert,
        MHD_OPTION_HTTPS_MEM_KEY, key, MHD_OPTION_HTTPS_PRIORITIES, priorities,
        MHD_OPTION_NOTIFY_COMPLETED, handlers.completed, nullptr, MHD_OPTION_CONNECTION_TIMEOUT,
        connectionTimeoutSeconds, MHD_OPTION_CONNECTION_LIMIT, connectionLimit, MHD_OPTION_END);
    if (daemon == nullptr)
        return {};
    // Moving the pointer leaves the address object where it is on the heap, so the pointer given
    // to the engine stays valid.
    return Listener(std::move(own), daemon);
}

Listener startListener(const platform::LoopbackAddress& address, const char* cert, const char* key,
                       const char* priorities) {
    if (!address.isIPv4() && !address.isIPv6()) {
        logErrorInt("Unknow address family: ", address.family());
        return {};
    }
    const bool ipv6 = address.isIPv6();
    const std::uint16_t port = address.port();
    const std::string status = "Detect port " + std::to_string(port) + " state: ";
    if (platform::isLoopbackPortInUse(port, ipv6)) {
        logNormal(status.c_str(), "In use, try next port");
        return {};
    }
    logNormal(status.c_str(), "Free");

    Listener listener = startEngine(address, cert, key, priorities, gateHandlers());
    const std::string launch = std::string(productName) + " at " +
                               (ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port) +
                               " launch state: ";
    if (listener)
        logNormal(launch.c_str(), "Success");
    else
        logWarning(launch.c_str(), "Fail");
    return listener;
}

} // namespace quillar::service
