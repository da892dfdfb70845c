// The request gate's handling of outside input: the collected "Parameter" text (decode and
// parse), the Origin and Referer headers (derivation, the origin's form, the masked form the log
// shows), the Host header and lines of the kernel's TCP table.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gate_rules.h"
#include "platform/net/net_ports.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // The input splits into body, Origin and Referer at its first two zero bytes.
    const std::size_t first = input.find('\0');
    const std::string body = input.substr(0, first);
    std::string origin;
    std::string referer;
    if (first != std::string::npos) {
        const std::size_t second = input.find('\0', first + 1);
        origin = input.substr(first + 1,
                              second == std::string::npos ? std::string::npos : second - first - 1);
        if (second != std::string::npos)
            referer = input.substr(second + 1);
    }
    quillar::service::decodeRequest(body);
    quillar::service::deriveOrigin(first == std::string::npos ? nullptr : origin.c_str(),
                                   referer.empty() ? nullptr : referer.c_str());
    quillar::service::isLocalHost(body.c_str());
    quillar::service::isWellFormedOrigin(origin);
    quillar::service::urlForLog(referer);
    quillar::service::replyHeaders(false, origin.c_str(), referer.c_str());
    quillar::platform::tcpTableUsesPort(std::string_view(input), 56722, size % 2 == 0);
    quillar::platform::tcpLineListenerOwner(std::string_view(input), 56722, size % 2 == 0);
    return 0;
}
