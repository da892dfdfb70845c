// Idle cost of an open channel: a child program with both channel threads running and no
// traffic, against a child that only sleeps, over the same time. The lock path looks at five
// mutexes every 50 ms; the target is at most 1% of one core.
//   bench_ipc_idle [seconds]   (default 60)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ipc/channel.h"
#include "platform/files/folders.h"
#include "platform/process/process.h"

namespace {

// Runs for the given time and writes its own CPU seconds to the result file.
int child(bool withChannel, int seconds, const std::string& result) {
    const std::clock_t start = std::clock();
    if (withChannel) {
        quillar::startIPC(
            ("QuillarBenchIdle" + std::to_string(quillar::platform::processId())).c_str());
    }
    quillar::programStop().waitFor(std::chrono::seconds(seconds));
    const double used = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    quillar::programStop().set();
    quillar::stopIPC();
    std::ofstream(result) << used << "\n";
    return 0;
}

double measure(const char* self, bool withChannel, int seconds) {
    const std::string result =
        (std::filesystem::temp_directory_path() /
         ("bench-ipc-idle-" + std::to_string(quillar::platform::processId()) +
          (withChannel ? "-channel" : "-sleep")))
            .string();
    auto process = quillar::platform::spawnHidden(
        {self, withChannel ? "child-channel" : "child-sleep", std::to_string(seconds), result});
    if (!process || process->wait() != 0)
        return -1;
    double used = -1;
    std::ifstream(result) >> used;
    std::filesystem::remove(result);
    return used;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4) {
        const std::string mode = argv[1];
        return child(mode == "child-channel", std::atoi(argv[2]), argv[3]);
    }
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const std::string self = quillar::platform::executableFile();
    const double channel = measure(self.c_str(), true, seconds);
    const double sleeping = measure(self.c_str(), false, seconds);
    if (channel < 0 || sleeping < 0) {
        std::fprintf(stderr, "a child failed\n");
        return 1;
    }
    const double percent = 100.0 * channel / seconds;
    std::printf("idle channel: %.3f s CPU in %d s = %.3f%% of one core (target <= 1%%)\n", channel,
                seconds, percent);
    std::printf("sleeping reference: %.3f s CPU; channel / reference = %.1f\n", sleeping,
                sleeping > 0 ? channel / sleeping : 0.0);
    return percent <= 1.0 ? 0 : 2;
}
