// A typical request: parse it into the map and write the answer text, against nlohmann::json
// parsing and dumping the same document in the same run.
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "json/jsonmap.h"

namespace {

// Both benchmarks read this one text, built before timing starts, so a change to it moves both
// sides of the ratio.
const std::string request =
    R"({"SessionId": "7K2Q9ZTB_SID", "FunctionName": "SignDocument", )"
    R"("ComName": "AdapterComponent", "LibDir": "adapters/signing", "PathID": "P-0042", )"
    R"("Version": "3.14.159.26", )"
    R"("Data": "U2lnbiB0aGlzIHRleHQgcGxlYXNlLCBpdCBpcyBhIHR5cGljYWwgcGF5bG9hZCBvZiBhIHNpZ25pbmcgcmVxdWVzdCE=", )"
    R"("QuillarMode": "2", "timeout": "30000", "hide_result": "false"})";

// Freeing the map at the end of each round is part of the measured time, as is destroying the
// document in the nlohmann loop.
void quillarParseSerialize(benchmark::State& state) {
    for (auto _ : state) {
        quillar::JsonMapPtr map(quillar::parseJsonMap(request.c_str()));
        auto text = quillar::serializeJsonMap(map.get());
        benchmark::DoNotOptimize(text);
    }
}
// The function's name becomes the key that main looks up; rename both together.
BENCHMARK(quillarParseSerialize);

void nlohmannParseDump(benchmark::State& state) {
    for (auto _ : state) {
        nlohmann::json document = nlohmann::json::parse(request);
        std::string text = document.dump();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(nlohmannParseDump);

// Keeps the per-iteration times so that the ratio can be printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Aggregate rows such as mean or median are skipped. The accumulated time covers all
            // iterations: 0.5 s over 100000 gives 5 microseconds each. With repetitions the last
            // run's value stays.
            if (run.iterations > 0 && run.run_type == Run::RT_Iteration) {
                times[run.run_name.function_name] =
                    run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        // The base class prints the usual table; without this call the results would not be shown.
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ours = reporter.times.find("quillarParseSerialize");
    const auto reference = reporter.times.find("nlohmannParseDump");
    // A benchmark filter on the command line can leave either one out, and then no ratio is
    // printed. Times of 2 and 5 microseconds print 0.400x. The target is just shown: the exit code
    // is 0 either way.
    if (ours != reporter.times.end() && reference != reporter.times.end() &&
        reference->second > 0) {
        std::printf("jsonmap parse+serialize / nlohmann parse+dump = %.3fx (target at most 0.5x)\n",
                    ours->second / reference->second);
    }
    benchmark::Shutdown();
    return 0;
}
