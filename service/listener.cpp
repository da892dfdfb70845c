// The listeners: one HTTPS engine per free port and address family.
#include "listener.h"

#include <microhttpd.h>

#include <cstdio>
#include <string>

#include "base/product.h"
#include "gate.h"
#include "log/log.h"

namespace quillar::service {

PortList parsePortList(const char* text) {
    PortList ports{};
    unsigned short a = 0;
    unsigned short b = 0;
    unsigned short c = 0;
    if (text != nullptr && std::sscanf(text, "port=%hu %hu %hu", &a, &b, &c) == 3)
        ports = {a, b, c};
    return ports;
}

void DaemonStopper::operator()(MHD_Daemon* daemon) const noexcept {
    MHD_stop_daemon(daemon);
}

unsigned listenerFlags(bool ipv6) {
    unsigned flags = MHD_USE_ERROR_LOG | MHD_USE_TLS | MHD_USE_INTERNAL_POLLING_THREAD;
    if (ipv6)
        flags |= MHD_USE_IPv6;
    return flags;
}

Listener startListener(unsigned flags, const platform::LoopbackAddress& address, const char* cert,
                       const char* key, const char* priorities) {
    if (!address.isIPv4() && !address.isIPv6()) {
        logErrorInt("Unknow address family: ", address.family());
        return nullptr;
    }
    const bool ipv6 = address.isIPv6();
    const std::uint16_t port = address.port();
    const std::string status = "Detect port " + std::to_string(port) + " state: ";
    if (platform::isLoopbackPortInUse(port, ipv6)) {
        logNormal(status.c_str(), "In use, try next port");
        return nullptr;
    }
    logNormal(status.c_str(), "Free");

    MHD_Daemon* daemon =
        MHD_start_daemon(flags, port, ipv6 ? nullptr : &checkClientAddress, nullptr, &answerRequest,
                         nullptr, MHD_OPTION_EXTERNAL_LOGGER, &logEngineMessage, nullptr,
                         MHD_OPTION_SOCK_ADDR, address.data(), MHD_OPTION_HTTPS_MEM_CERT, cert,
                         MHD_OPTION_HTTPS_MEM_KEY, key, MHD_OPTION_HTTPS_PRIORITIES, priorities,
                         MHD_OPTION_NOTIFY_COMPLETED, &requestCompleted, nullptr, MHD_OPTION_END);

    const std::string launch = std::string(productName) + " at " +
                               (ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port) +
                               " launch state: ";
    if (daemon != nullptr)
        logNormal(launch.c_str(), "Success");
    else
        logWarning(launch.c_str(), "Fail");
    return Listener(daemon);
}

} // namespace quillar::service
