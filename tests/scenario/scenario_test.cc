// A fixed set of scenario seeds against the daemon of this build, a few daemons at a time. Each
// seed mixes the ways of playing (the asynchronous and simple APIs, tucat, the simple and ESOUND
// protocols, samples through the API and through tuctl) with volumes, mutes, corks, flushes,
// triggers, moves and suspends, resampled streams among them; the seeds are chosen so that
// together they cover every path and operation, with and without flat volume, a sample asked to
// play on a suspended sink and one cut short by a suspension. What was heard must agree with the
// model; how late it was heard (timing, and what a recorder that was not served in time left
// out) is printed, and fails the test only with TU_SCENARIO_TIMING=fail, since a loaded machine
// may stall a run by more than any fair bound.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <thread>

#include "seeds.h"

namespace {

using namespace tu_scenario;

// A shorter run than the tool's default, and a few daemons at a time, keep the whole set within
// about a minute and a half under the sanitizers on a machine that runs other tests beside it.
constexpr double DURATION = 12;
constexpr unsigned MAX_JOBS = 3;

const struct {
    uint64_t seed;
    const char *covers;
    double duration = DURATION;  // the scenario a seed makes depends on its length
    unsigned latency_ms = 0;     // every stream that may ask for a latency asks for this (0: as drawn)
} SEEDS[] = {
    {48, "ESOUND, the simple API, tucat, resampling from 22050 Hz, cork, flush, mute, move, a suspend, disconnect"},
    {53, "samples through the API and tuctl, a sample refused on a suspended sink, resampling from 44100 Hz, a "
         "killed tucat"},
    {60, "samples, tuctl, trigger, delete, a killed tucat, resampling from 22050 Hz"},
    {82, "the simple protocol, samples cut short by a suspension, tuctl at 44100 Hz, resampled tucat"},
    {83, "ESOUND, samples, tuctl, cork, mute, moves, suspends, delete and disconnect, resampling from 44100 Hz"},
    {76, "flat volume: cork, flush, trigger, mute, moves, a suspend, samples, tuctl at 44100 Hz"},
    {234, "flat volume: ESOUND, samples, volumes, moves, resampling from 22050 and 44100 Hz, delete, kill"},
    {3259, "a move right after an uncork, the simple protocol, suspends, disconnect"},
    {4042, "a stream resampled from 22050 Hz on eight channels, corked and uncorked while its sink is suspended",
     20},
    {22058, "flat volume: a stream flushed while its sink is suspended and another stream's volume changes", 20},
    {22076, "flat volume: volume changes heard a little off their gain before it settles", 20},
    {31008, "streams resampled from 22050 Hz at 5 ms, running dry again and again", 20, 5},
    {31012, "volume changes of a stream at 5 ms, placed by its exact gain", 20, 5},
};

TEST(Scenario, FixedSeedsAgreeWithTheModel) {
    run_options o;
    o.daemon = TU_DAEMON_BINARY;
    o.module_dir = TU_MODULE_BUILD_DIR;
    o.tools_dir = TU_TOOLS_DIR;
    const bool timing_fails = getenv("TU_SCENARIO_TIMING") && strcmp(getenv("TU_SCENARIO_TIMING"), "fail") == 0;

    std::map<std::pair<double, unsigned>, std::vector<uint64_t>> seeds_by_run;
    std::map<uint64_t, const char *> covers;
    for (const auto &s : SEEDS) {
        seeds_by_run[{s.duration, s.latency_ms}].push_back(s.seed);
        covers[s.seed] = s.covers;
    }

    const auto check = [&](const seed_outcome &r) {
        SCOPED_TRACE("seed " + std::to_string(r.seed) + " (" + covers[r.seed] + ")");
        EXPECT_EQ(r.trouble, "");
        for (const violation &v : r.violations) {
            if (v.cat == category::timing && !timing_fails)
                printf("seed %llu, timing: %s\n", (unsigned long long) r.seed, v.text.c_str());
            else
                ADD_FAILURE() << "[" << category_name(v.cat) << "] " << v.text;
        }
    };
    for (const auto &[run, seeds] : seeds_by_run) {
        const unsigned jobs =
            std::max(2u, std::min({std::thread::hardware_concurrency(), (unsigned) seeds.size(), MAX_JOBS}));
        o.latency_ms = run.second;
        run_seeds(seeds, jobs, run.first, o, check);
    }
}

} // namespace
