#ifndef TU_BENCH_RATIO_H
#define TU_BENCH_RATIO_H

// Runs the registered benchmarks with the console reporter and then prints, for each pair of
// (ours, peer) benchmark names, the ratio of their real times per iteration: below 1 means ours is
// faster. Both members of a pair must do the same amount of work per iteration. With
// --benchmark_repetitions the medians are compared.

#include <stdio.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace tu_bench {

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    ratio_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.error_occurred)
                continue;
            benchmark::BenchmarkName name = r.run_name;
            name.repetitions.clear();
            std::string key = name.str();
            if (r.run_type == Run::RT_Iteration && !medians.count(key))
                times[key] = r.GetAdjustedRealTime();
            else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                times[key] = r.GetAdjustedRealTime();
                medians.insert(key);
            }
        }
    }

    std::map<std::string, double> times;
    std::set<std::string> medians;
};

using pair_list = std::vector<std::pair<std::string, std::string>>;

inline int run_with_ratios(int argc, char **argv, const pair_list &pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    printf("\nours/peer (real time per iteration; below 1 means ours is faster)\n");
    for (const auto &[ours, peer] : pairs) {
        auto o = reporter.times.find(ours), p = reporter.times.find(peer);
        if (o == reporter.times.end() || p == reporter.times.end() || p->second <= 0)
            continue;
        printf("ratio %-44s / %-44s %6.2f\n", ours.c_str(), peer.c_str(), o->second / p->second);
    }
    fflush(stdout);
    return 0;
}

} // namespace tu_bench

#endif
