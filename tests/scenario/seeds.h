#ifndef TU_TESTS_SCENARIO_SEEDS_H
#define TU_TESTS_SCENARIO_SEEDS_H

// Runs scenarios of many seeds, several at a time, each in a child process of its own (its own
// daemon, sandbox and client library state), and gathers the model's verdicts.

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "scenario.h"

namespace tu_scenario {

struct seed_outcome {
    uint64_t seed = 0;
    std::vector<violation> violations;
    std::string trouble;  // the child itself failed: crashed, hung, said nothing
    double seconds = 0;
    std::string kept_log;  // where the daemon's log was kept, if it was

    bool failed(bool count_timing) const;
};

// Calls done() for each seed as it finishes (in the calling thread), at most jobs at a time.
void run_seeds(const std::vector<uint64_t> &seeds, unsigned jobs, double duration, const run_options &o,
               const std::function<void(const seed_outcome &)> &done);

} // namespace tu_scenario

#endif
