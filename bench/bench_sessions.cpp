// The service's own work for a session: a new session of the demonstration adapter opened and
// released through the dispatcher (copy, load, unlock and version calls, release call, unload,
// delete, and the table's bookkeeping), against the bare floor of that work: copy, load, look up,
// unload and delete the same library. No HTTPS round trip is part of either.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "dispatch.h"
#include "platform/process/process.h"
#include "platform/process/shared_library.h"
#include "ratio_runner.h"
#include "sessions.h"
#include "json/jsonmap.h"

namespace fs = std::filesystem;

namespace {

const fs::path programFolder = QUILLAR_PROGRAM_DIR;
const fs::path adapter = programFolder / "QuillarDemo" / "QuillarDemo.so";
fs::path work;

quillar::JsonMapPtr request(const char* json) {
    return quillar::JsonMapPtr(quillar::parseJsonMap(json));
}

void BM_ServiceSession(benchmark::State& state) {
    const auto open = request(R"({"SessionId":"bench","FunctionName":"Echo",)"
                              R"("LibDir":"QuillarDemo","ComName":"QuillarDemo",)"
                              R"("minServerVersion":"0.0.0.0"})");
    const auto release = request(R"({"SessionId":"bench","FunctionName":"QuillarRelease"})");
    for (auto _ : state) {
        quillar::JsonMapPtr opened(
            quillar::service::dispatchRequest(1, open.get(), "https://bench.example"));
        quillar::JsonMapPtr released(
            quillar::service::dispatchRequest(1, release.get(), "https://bench.example"));
        benchmark::DoNotOptimize(opened.get());
        benchmark::DoNotOptimize(released.get());
    }
}

void BM_CopyLoadLoop(benchmark::State& state) {
    const fs::path copy = work / "loop" / adapter.filename();
    fs::create_directories(copy.parent_path());
    for (auto _ : state) {
        fs::copy_file(adapter, copy, fs::copy_options::overwrite_existing);
        std::string error;
        quillar::platform::SharedLibrary loaded =
            quillar::platform::SharedLibrary::open(copy.string(), error);
        benchmark::DoNotOptimize(loaded.symbol("callJsonMapMethod"));
        loaded.close(error);
        fs::remove(copy);
    }
}

BENCHMARK(BM_ServiceSession)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyLoadLoop)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    work = fs::temp_directory_path() /
           ("quillar-bench-sessions-" + std::to_string(quillar::platform::processId()));
    fs::remove_all(work);
    if (!quillar::service::initSessionArea(programFolder.string(), (work / "copy").string())) {
        std::fprintf(stderr, "bench_sessions: no session area in %s\n", work.c_str());
        return 1;
    }
    const auto medians = quillar::bench::runForMedians(argc, argv);
    quillar::service::releaseAllSessions();
    fs::remove_all(work);
    const double service = medians.at("BM_ServiceSession");
    const double loop = medians.at("BM_CopyLoadLoop");
    std::printf("median session open+release in the service = %.1f us, copy+load+unload+delete "
                "loop = %.1f us, ratio %.2fx (target at most 1.3x)\n",
                service, loop, service / loop);
    return 0;
}
