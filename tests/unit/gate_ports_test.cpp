// The port check over lines of the kernel's TCP tables.
#include <gtest/gtest.h>

#include "platform/net/net_ports.h"

namespace quillar::platform {
namespace {

#ifndef _WIN32
// The kernel's table text is Linux's own; Windows reads its table through the system's call.
TEST(PortCheck, CountsListeningAndEstablishedLoopbackLinesOfThePort) {
    // 56722 = DD92, 56822 = DDF6.
    const struct {
        const char* line;
        std::uint16_t port;
        bool ipv6;
        bool taken;
    } cases[] = {
        {"   0: 0100007F:DD92 00000000:0000 0A 00000000:00000000 00:00000000 00000000  0 0 1 1",
         56722, false, true},
        {"   1: 0100007F:DD92 00000000:0000 0a 00000000:00000000 00:00000000 00000000  0 0 1 1",
         56722, false, true},
        {"   2: 0100007F:9C40 0100007F:DDF6 01 00000000:00000000 00:00000000 00000000  0 0 1 1",
         56822, false, true},
        {"   3: 0100007F:DD92 0100007F:9C40 06 00000000:00000000 00:00000000 00000000  0 0 1 1",
         56722, false, false},
        {"   4: 00000000:DD92 00000000:0000 0A 00000000:00000000 00:00000000 00000000  0 0 1 1",
         56722, false, false},
        {"   5: 0100007F:DD92 00000000:0000 0A", 56822, false, false},
        {"   6: 0100007F:DD92 00000000:0000", 56722, false, false},
        {"  sl  local_address rem_address   st tx_queue rx_queue", 56722, false, false},
        {"   7: 0100007F:DD92 00000000:0000 0A", 56722, true, false},
        {"   0: 00000000000000000000000001000000:DD92 00000000000000000000000000000000:0000 0A 0",
         56722, true, true},
        {"   1: 00000000000000000000000000000000:DD92 00000000000000000000000000000000:0000 0A 0",
         56722, true, false},
        {"   2: 0000000000000000FFFF00000100007F:DD92 00000000000000000000000000000000:0000 0A 0",
         56722, true, false},
        {"   3: 00000000000000000000000001000000:DD92X 00000000000000000000000000000000:0000 0A 0",
         56722, true, false},
        {"", 56722, false, false},
    };
    for (const auto& item : cases)
        EXPECT_EQ(tcpLineUsesPort(item.line, item.port, item.ipv6), item.taken) << item.line;
    const std::string table =
        std::string(cases[7].line) + "\n" + cases[3].line + "\n" + cases[0].line + "\n";
    EXPECT_TRUE(tcpTableUsesPort(table, 56722, false));
    EXPECT_FALSE(tcpTableUsesPort(table, 56822, false));
}

TEST(PortCheck, TheOwnerOfALoopbackListenerComesFromItsLine) {
    const struct {
        const char* line;
        bool ipv6;
        std::optional<std::uint32_t> owner;
    } cases[] = {
        {"   0: 0100007F:DD92 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001 0 7 1",
         false, 1001},
        {"   1: 0100007F:DD92 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 0 7 1",
         false, 0},
        {"   2: 0100007F:DD92 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1001 0 7 1",
         false, std::nullopt},
        {"   3: 0100007F:9C40 0100007F:DD92 0A 00000000:00000000 00:00000000 00000000  1001 0 7 1",
         false, std::nullopt},
        {"   4: 0100007F:DD92 00000000:0000 0A 00000000:00000000 00:00000000 00000000  10x1 0 7 1",
         false, std::nullopt},
        {"   5: 0100007F:DD92 00000000:0000 0A 00000000:00000000 00:00000000 00000000 4294967296",
         false, std::nullopt},
        {"   6: 0100007F:DD92 00000000:0000 0A 00000000:00000000", false, std::nullopt},
        {"   0: 00000000000000000000000001000000:DD92 00000000000000000000000000000000:0000 0A "
         "00000000:00000000 00:00000000 00000000  4294967295 0 9 1",
         true, 4294967295U},
        {"   1: 0100007F:DD92 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001 0 7 1",
         true, std::nullopt},
    };
    for (const auto& item : cases)
        EXPECT_EQ(tcpLineListenerOwner(item.line, 56722, item.ipv6), item.owner) << item.line;
}
#endif

TEST(PortCheck, LoopbackAddressesAndPeers) {
    const LoopbackAddress v4(56722, false);
    const LoopbackAddress v6(56922, true);
    EXPECT_TRUE(v4.isIPv4());
    EXPECT_TRUE(v6.isIPv6());
    EXPECT_EQ(v4.port(), 56722);
    EXPECT_EQ(v6.port(), 56922);
    EXPECT_TRUE(isIPv4LoopbackPeer(v4.data(), v4.size()));
    EXPECT_FALSE(isIPv4LoopbackPeer(v6.data(), v6.size()));
    EXPECT_FALSE(isIPv4LoopbackPeer(v4.data(), 4));
    // Port 56722 is bytes DD 92, printed as signed numbers, then 127.0.0.1 and eight zeros.
    EXPECT_EQ(addressBytesText(v4.data(), v4.size()), "-35.-110.127.0.0.1.0.0.0.0.0.0.0.0");
}

} // namespace
} // namespace quillar::platform
