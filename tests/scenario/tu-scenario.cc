// tu-scenario: runs the scenarios of a range of seeds against a daemon and prints, per seed, PASS
// or FAIL with every violation the model found. Exits 1 when any seed failed.
//
//   tu-scenario [--jobs=N] [--duration=S] [--daemon=PATH] [--module-dir=DIR] [--tools-dir=DIR]
//               [--keep=DIR] [--keep-all] [--timing=fail|report] [--latency=MS] [--show] FIRST [LAST]

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "seeds.h"

using namespace tu_scenario;

namespace {

// Turns the command line into run_options and a list of seeds, then either prints the scenarios or
// hands the list to run_seeds. The callback given to run_seeds prints each verdict as its child
// finishes, so the output need not follow seed order, and counts the failures that decide the exit
// status. Bad arguments end the program with status 2 before any child starts, which keeps them
// apart from the 1 of a failed seed.
void usage(const char *argv0) {
    fprintf(stderr,
            "Usage: %s [options] FIRST-SEED [LAST-SEED]\n"
            "  --jobs=N           daemons run in parallel (default 4)\n"
            "  --duration=S       seconds of scenario per seed (default 20)\n"
            "  --daemon=PATH      the daemon binary (default %s)\n"
            "  --module-dir=DIR   where the daemon's modules are (default %s)\n"
            "  --tools-dir=DIR    where tucat is (default %s)\n"
            "  --keep=DIR         keep the scenario and daemon log of each failing seed there (default .)\n"
            "  --keep-all         keep them for every seed, with what was heard of every stream\n"
            "  --timing=WHAT      fail (default) or report: whether timing violations fail a seed\n"
            "  --latency=MS       every stream that may ask for a latency (API, tucat) asks for MS ms\n"
            "  --show             print each seed's scenario and do nothing else\n",
            argv0, TU_DAEMON_BINARY, TU_MODULE_BUILD_DIR, TU_TOOLS_DIR);
}

} // namespace

int main(int argc, char **argv) {
    run_options o;
    o.daemon = TU_DAEMON_BINARY;
    o.module_dir = TU_MODULE_BUILD_DIR;
    o.tools_dir = TU_TOOLS_DIR;
    // An empty directory would turn keeping off, as child_main writes a log only when keep_dir is
    // set.
    o.keep_dir = ".";
    unsigned jobs = 4;
    double duration = 20;
    bool timing_fails = true, show = false;

    // Values missing from the short option string "j:d:h", such as 'D' or 'K', exist just to tell
    // the cases of the switch apart; those options work in their long form only.
    static const option opts[] = {{"jobs", 1, nullptr, 'j'},       {"duration", 1, nullptr, 'd'},
                                  {"daemon", 1, nullptr, 'D'},     {"module-dir", 1, nullptr, 'm'},
                                  {"tools-dir", 1, nullptr, 't'},  {"keep", 1, nullptr, 'k'},
                                  {"timing", 1, nullptr, 'T'},     {"show", 0, nullptr, 's'},
                                  {"keep-all", 0, nullptr, 'K'},   {"latency", 1, nullptr, 'L'},
                                  {"help", 0, nullptr, 'h'},       {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "j:d:h", opts, nullptr)) != -1) {
        switch (c) {
        case 'j': jobs = (unsigned) atoi(optarg); break;
        case 'd': duration = atof(optarg); break;
        case 'D': o.daemon = optarg; break;
        case 'm': o.module_dir = optarg; break;
        case 't': o.tools_dir = optarg; break;
        case 'k': o.keep_dir = optarg; break;
        case 'T':
            if (strcmp(optarg, "fail") && strcmp(optarg, "report")) {
                usage(argv[0]);
                return 2;
            }
            timing_fails = strcmp(optarg, "fail") == 0;
            break;
        case 's': show = true; break;
        case 'K': o.keep_all = true; break;
        case 'L': o.latency_ms = (unsigned) atoi(optarg); break;
        default: usage(argv[0]); return c == 'h' ? 0 : 2;
        }
    }
    // atoi and atof give 0 for text that is not a number, so "--jobs=x" and "--duration=x" are
    // refused here as well. One or two arguments must remain after the options.
    if (optind >= argc || argc - optind > 2 || jobs == 0 || duration < 3) {
        usage(argv[0]);
        return 2;
    }
    // Base 0 also accepts other notations: 0x10 is seed 16 and 010 is seed 8.
    const uint64_t first = strtoull(argv[optind], nullptr, 0);
    const uint64_t last = optind + 1 < argc ? strtoull(argv[optind + 1], nullptr, 0) : first;
    std::vector<uint64_t> seeds;
    // Both ends are included: 5 8 runs seeds 5, 6, 7 and 8.
    for (uint64_t s = first; s <= last; s++)
        seeds.push_back(s);

    // Takes the same generate and with_latency steps as child_main, so what is printed is what a
    // run with the same duration and latency would play.
    if (show) {
        for (uint64_t s : seeds)
            printf("%s\n", with_latency(generate(s, duration), o.latency_ms).describe().c_str());
        return 0;
    }
    // Has to come before run_seeds, since the children open their logs in this directory without
    // creating it.
    mkdir(o.keep_dir.c_str(), 0755);

    unsigned failed = 0;
    run_seeds(seeds, jobs, duration, o, [&](const seed_outcome &r) {
        const bool f = r.failed(timing_fails);
        failed += f;
        printf("seed %llu: %s (%.0f s)\n", (unsigned long long) r.seed, f ? "FAIL" : "PASS", r.seconds);
        if (!r.trouble.empty())
            printf("  [run] %s\n", r.trouble.c_str());
        for (const violation &v : r.violations)
            printf("  [%s] %s\n", category_name(v.cat), v.text.c_str());
        // The child keeps a log for any violation, as it does not know whether timing counts. With
        // --timing=report a seed can therefore pass and still have a kept log, whose path is left
        // out here unless --keep-all is given.
        if (!r.kept_log.empty() && (f || o.keep_all))
            printf("  log: %s\n", r.kept_log.c_str());
        fflush(stdout);
    });
    printf("%zu seeds, %u failed\n", seeds.size(), failed);
    return failed ? 1 : 0;
}
