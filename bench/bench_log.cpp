// Cost of one log line (lock, name, size test, open/write/close) against a bare
// open(O_APPEND)/write/close of the same bytes, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "log/testing.h"
#include "platform/files/files.h"
#include "platform/process/process.h"
#include "ratio_runner.h"

namespace fs = std::filesystem;

namespace {

// Set by main before any benchmark runs; every file of the run lies in here, so one remove_all at
// the end clears up.
fs::path folder;
// One real log line with its newline, captured by main, so that the bare append writes as many
// bytes as the logger does.
std::string sameBytes;

// Puts the logger into a known state for one value of maxSize. The temporary stream is destroyed
// at the end of its statement, which flushes and closes the ini before initLog is given its path.
void configure(int maxSize) {
    quillar::resetLogStateForTesting();
    const fs::path ini = folder / "bench.ini";
    std::ofstream(ini) << "[KORVENTAQuillar]\nLog File=" << (folder / "bench.txt").string()
                       << "\nLog Level=5\nLog MaxSize=" << maxSize << "\n";
    quillar::initLog(ini.c_str());
    quillar::setLogPrefix("KORVENTAQuillar");
    quillar::logEnabled = true;
}

// Keeps bench.ini and deletes everything else, so that a benchmark's output does not pile up for
// the next one. Callers run it outside the timed loop.
void clearLogs() {
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename() != "bench.ini")
            fs::remove(entry.path());
}

void logCall() {
    quillar::logNormal("Benchmark: ", "one line of the size the programs usually write");
}

void BM_BareAppend(benchmark::State& state) {
    const std::string file = (folder / "bare.txt").string();
    for (auto _ : state)
        benchmark::DoNotOptimize(quillar::platform::appendToFile(file, sameBytes));
    clearLogs();
}

void BM_LogLine(benchmark::State& state) {
    configure(static_cast<int>(state.range(0)));
    for (auto _ : state)
        logCall();
    clearLogs();
}

BENCHMARK(BM_BareAppend);
// The two arguments reach configure() through state.range(0): 0, and 1 << 30 = 1073741824, a limit
// far above one line.
BENCHMARK(BM_LogLine)->Arg(0)->Arg(1 << 30)->ArgName("maxSize");

} // namespace

int main(int argc, char** argv) {
    folder = fs::temp_directory_path() /
             ("quillar-bench-log-" + std::to_string(quillar::platform::processId()));
    fs::create_directories(folder);
    ::setenv("XDG_STATE_HOME", folder.c_str(), 1);

    // The reference writes exactly the bytes of one log line.
    configure(0);
    // Together with the single logCall() this leaves one line to capture.
    clearLogs();
    logCall();
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename() == "bench.ini")
            continue;
        std::ifstream in(entry.path());
        std::getline(in, sameBytes);
        // getline drops the newline, which the logger's file does contain, so it is put back to
        // keep the byte counts equal.
        sameBytes += '\n';
    }
    clearLogs();

    const auto times = quillar::bench::runForMedians(argc, argv);
    // A benchmark filter on the command line can leave the reference out, and a zero time cannot
    // be divided by. With medians of 3000 and 2000 the line shows 1.50x.
    if (times.count("BM_BareAppend") && times.at("BM_BareAppend") > 0) {
        for (const auto& [name, time] : times)
            if (name != "BM_BareAppend")
                std::printf("ratio %s / BM_BareAppend = %.2fx (target at most 1.5x)\n",
                            name.c_str(), time / times.at("BM_BareAppend"));
    }
    fs::remove_all(folder);
    return 0;
}
