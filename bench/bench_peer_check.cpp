// The cost of the peer check every new connection pays before its handshake: the kernel asked
// which user owns the client's socket, against the loopback TCP connection (connect, accept,
// close) that each new connection costs anyway, measured in the same run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "base/unique_fd.h"
#include "platform/net/net_ports.h"
#include "ratio_runner.h"

namespace {

quillar::UniqueFd listener;
std::uint16_t port = 0;

// A connected client and the server's accepted end, and the client's address as accepted.
struct Pair {
    quillar::UniqueFd client, accepted;
    sockaddr_in peer{};
};

Pair connectPair() {
    Pair pair;
    const quillar::platform::LoopbackAddress target(port, false);
    pair.client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::connect(pair.client.get(), static_cast<const sockaddr*>(target.data()),
              static_cast<socklen_t>(target.size()));
    socklen_t length = sizeof pair.peer;
    pair.accepted.reset(
        ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&pair.peer), &length, SOCK_CLOEXEC));
    return pair;
}

void BM_LoopbackConnection(benchmark::State& state) {
    for (auto _ : state) {
        Pair pair = connectPair();
        benchmark::DoNotOptimize(pair.accepted.get());
    }
}

void BM_PeerCheck(benchmark::State& state) {
    const Pair pair = connectPair();
    const quillar::platform::LoopbackAddress own(port, false);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            quillar::platform::localPeerOwner(&pair.peer, sizeof pair.peer, own));
}

BENCHMARK(BM_LoopbackConnection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerCheck)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const quillar::platform::LoopbackAddress any(0, false);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::bind(listener.get(), static_cast<const sockaddr*>(any.data()),
               static_cast<socklen_t>(any.size())) != 0 ||
        ::listen(listener.get(), 64) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        std::fprintf(stderr, "bench_peer_check: no loopback listener\n");
        return 1;
    }
    port = ntohs(bound.sin_port);
    const auto medians = quillar::bench::runForMedians(argc, argv);
    const double check = medians.at("BM_PeerCheck");
    const double connection = medians.at("BM_LoopbackConnection");
    std::printf("median peer check = %.1f us (target under 50 us), loopback connect+accept+close = "
                "%.1f us, ratio %.2fx\n",
                check, connection, check / connection);
    return 0;
}
