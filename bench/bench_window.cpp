// Round trip of one synchronous window message to a receiver in another process, against a bare
// Unix-socket ping-pong (one byte each way) between two processes, measured in the same run.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/ipc/message_window.h"
#include "platform/process/process.h"
#include "ratio_runner.h"

namespace fs = std::filesystem;
using namespace quillar::platform;

namespace {

constexpr const char* windowClass = "BenchReceiver";
pid_t receiver = -1;
int pingFd = -1;
pid_t ponger = -1;

// The receiver process: a window whose procedure does nothing, pumped as the channel does.
void startReceiver() {
    // Carries one byte from the child, so the parent goes on only when the window exists and the
    // first timed send has a receiver.
    int ready[2];
    if (::pipe(ready) != 0)
        std::abort();
    receiver = ::fork();
    if (receiver == 0) {
        ::close(ready[0]);
        // Created after the fork, so the window belongs to the child alone.
        auto window = createMessageWindow(windowClass, [](const WindowMessage&) {});
        const char state = window ? '1' : '0';
        [[maybe_unused]] auto ignored = ::write(ready[1], &state, 1);
        ::close(ready[1]);
        // Loops until main sends SIGTERM; the exit below is reached only when no window could be
        // made.
        while (window)
            window->pump(50);
        ::_exit(1);
    }
    ::close(ready[1]);
    char state = 0;
    // The parent has closed its own write end, so a child that dies early gives end of file here
    // (0 bytes) instead of a hang. Either that or a '0' aborts the run.
    if (::read(ready[0], &state, 1) != 1 || state != '1')
        std::abort();
    ::close(ready[0]);
}

// The reference: a process that answers every byte with a byte.
void startPonger() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        std::abort();
    ponger = ::fork();
    if (ponger == 0) {
        ::close(pair[0]);
        char byte;
        // Ends when main closes pingFd: the read then returns 0 and the child exits, which is why
        // it gets no signal.
        while (::read(pair[1], &byte, 1) == 1)
            if (::write(pair[1], &byte, 1) != 1)
                break;
        ::_exit(0);
    }
    ::close(pair[1]);
    // The parent keeps this end until the benchmarks are over; closing it is what stops the
    // ponger.
    pingFd = pair[0];
}

void BM_SocketPingPong(benchmark::State& state) {
    char byte = 'p';
    for (auto _ : state)
        if (::write(pingFd, &byte, 1) != 1 || ::read(pingFd, &byte, 1) != 1)
            state.SkipWithError("ping-pong failed");
}

// The message is built once, outside the timed loop, so only the sending is measured. Its text is
// state.range(0) bytes long, here 0 or 512.
void BM_SendWindowMessage(benchmark::State& state) {
    const WindowMessage message{wmCopyData, 0, 0,
                                std::string(static_cast<std::size_t>(state.range(0)), 'r')};
    for (auto _ : state)
        if (!sendWindowMessage(windowClass, message, 5000))
            state.SkipWithError("send failed");
}

BENCHMARK(BM_SocketPingPong);
BENCHMARK(BM_SendWindowMessage)->Arg(0)->Arg(512)->ArgName("bytes");

} // namespace

int main(int argc, char** argv) {
    const fs::path runtime =
        fs::temp_directory_path() / ("quillar-bench-win-" + std::to_string(processId()));
    fs::create_directories(runtime);
    // Leaves the directory open to its owner alone, as the XDG specification demands of
    // XDG_RUNTIME_DIR.
    fs::permissions(runtime, fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // The variable is set before this fork, so parent and child share the same runtime directory.
    // The receiver is also forked before the socket pair exists; a copy of pingFd in it would
    // otherwise keep the pair open.
    startReceiver();
    startPonger();

    const auto medians = quillar::bench::runForMedians(argc, argv);
    // Times are in nanoseconds, hence the division by 1000. Medians of 12000 and 8000 print as
    // 12.0 us, 8.0 us and 1.50x.
    if (medians.count("BM_SocketPingPong") && medians.at("BM_SocketPingPong") > 0) {
        for (const auto& [name, time] : medians)
            if (name != "BM_SocketPingPong")
                std::printf("median %s = %.1f us, ping-pong = %.1f us, ratio %.2fx\n", name.c_str(),
                            time / 1000.0, medians.at("BM_SocketPingPong") / 1000.0,
                            time / medians.at("BM_SocketPingPong"));
    }

    ::close(pingFd);
    ::kill(receiver, SIGTERM);
    ::waitpid(receiver, nullptr, 0);
    ::waitpid(ponger, nullptr, 0);
    fs::remove_all(runtime);
    return 0;
}
