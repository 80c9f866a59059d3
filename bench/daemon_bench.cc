// The daemon program as a whole: how long it takes to start and to stop, and what it costs while
// it has nothing to do.
//
// Every daemon runs in a sandbox of its own (a temporary home, runtime, state and configuration
// directory, an empty daemon.conf, and message bus addresses that lead nowhere), so nothing here
// touches the machine's buses or anybody's home. It runs in the foreground (-n, no default script
// of its own), logs to a pipe at level info, and loads its modules from this build.
//
// Start-up and shut-down, each against the same peer: fork and exec of /bin/true, in the same
// sandbox environment and with the same pipes, until it has exited. The ratios put the daemon's
// times in units of "starting a trivial program" on the same machine at the same moment, so
// machine load cancels out roughly.
//   - start-up: from fork until the line "Daemon startup complete." has arrived on the daemon's
//     standard error; the daemon runs the installed start script (data/default.tu), which loads
//     the modules that exist and a null sink when no real sink is found.
//   - shut-down: from SIGTERM until the daemon has closed its standard error and has been reaped.
//
// Idle: a daemon with a null sink, left alone for a few seconds after its start-up has settled;
// once with every sink and source suspended ("suspend-sink 1", "suspend-source 1" in its start
// script) and once with the null sink running. One iteration is one measurement window; its
// counters are per second of that window:
//   - cpu_ms: CPU time of the whole process from /proc/<pid>/stat (utime + stime, in clock ticks,
//     so coarse); cpu_run_ms: the same from the scheduler's own run time of every thread
//     (/proc/<pid>/task/*/schedstat, in nanoseconds);
//   - wakeups: voluntary and involuntary context switches of all its threads
//     (/proc/<pid>/task/*/status): a sleeping thread that wakes and sleeps again counts one
//     voluntary switch; wakeups[<thread name>] the same for each thread, so a thread that still
//     wakes periodically is named.
// The goal is no periodic wake-up at all while everything is suspended.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratio.h"
#include "bench_sandbox.h"

namespace {

const std::string daemon_binary = TU_BENCH_DAEMON_BINARY;
const std::string module_dir = TU_BENCH_MODULE_DIR;
const std::string default_script = TU_BENCH_DEFAULT_SCRIPT;

// The idle window, and the pause between the start-up line and its start (the start-up's last
// deferred work, and the first periods of a running sink, fall into the pause).
// TU_BENCH_IDLE_SECONDS=N makes the window N seconds long, to look for timers of long periods.
constexpr auto IDLE_SETTLE = std::chrono::seconds(1);
constexpr int IDLE_WINDOW_DEFAULT_S = 5;

std::chrono::seconds idle_window() {
    const char *e = getenv("TU_BENCH_IDLE_SECONDS");
    int n = e ? atoi(e) : 0;
    return std::chrono::seconds(n > 0 ? n : IDLE_WINDOW_DEFAULT_S);
}

using tu_bench::child;
using tu_bench::DAEMON_STARTED;
using tu_bench::clock_type;
using tu_bench::sandbox;
using tu_bench::seconds_between;

// The daemon's command line with this build's modules and the given scripts and module loads.
std::vector<std::string> daemon_args(const std::vector<std::string> &more) {
    return tu_bench::daemon_args(daemon_binary, module_dir, more);
}

// The installed start script (see the top of this file).
std::vector<std::string> default_start_args() {
    return daemon_args({"-F", default_script});
}

void fail(benchmark::State &state, const std::string &what, const child &c) {
    std::string msg = what + "; its log:\n" + c.err();
    state.SkipWithError(msg.c_str());
}

// A daemon stopped by a signal exits with status 1 once it has shut down in order.
bool stopped_cleanly(int status, const child &c) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 1 && c.err().find("Daemon terminated.") != std::string::npos;
}

void BM_peer_true(benchmark::State &state) {
    sandbox sb;
    for (auto _ : state) {
        auto t0 = clock_type::now();
        child c(sb, {"/bin/true"});
        int status = c.finish();
        auto t1 = clock_type::now();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fail(state, "/bin/true failed", c);
            break;
        }
        state.SetIterationTime(seconds_between(t0, t1));
    }
}

void BM_daemon_startup(benchmark::State &state) {
    sandbox sb;
    if (!sb.ok()) {
        state.SkipWithError("no sandbox");
        return;
    }
    for (auto _ : state) {
        auto t0 = clock_type::now();
        child c(sb, default_start_args());
        bool up = c.wait_for_line(DAEMON_STARTED);
        auto t1 = clock_type::now();
        if (!up) {
            fail(state, "the daemon did not start", c);
            break;
        }
        state.SetIterationTime(seconds_between(t0, t1));
        kill(c.pid(), SIGTERM);
        c.finish();
    }
}

void BM_daemon_shutdown(benchmark::State &state) {
    sandbox sb;
    if (!sb.ok()) {
        state.SkipWithError("no sandbox");
        return;
    }
    for (auto _ : state) {
        child c(sb, default_start_args());
        if (!c.wait_for_line(DAEMON_STARTED)) {
            fail(state, "the daemon did not start", c);
            break;
        }
        auto t0 = clock_type::now();
        kill(c.pid(), SIGTERM);
        int status = c.finish();
        auto t1 = clock_type::now();
        if (!stopped_cleanly(status, c)) {
            fail(state, "the daemon did not stop cleanly", c);
            break;
        }
        state.SetIterationTime(seconds_between(t0, t1));
    }
}

// What one thread of the daemon has cost so far.
struct thread_sample {
    std::string name;
    unsigned long long switches = 0;
    unsigned long long run_ns = 0;
};

struct process_sample {
    unsigned long long ticks = 0;  // utime + stime of the process, its ended threads included
    std::map<pid_t, thread_sample> threads;
};

unsigned long long status_field(const std::string &status, const std::string &key) {
    size_t p = status.find("\n" + key + ":");
    if (p == std::string::npos)
        return 0;
    return strtoull(status.c_str() + p + key.size() + 2, nullptr, 10);
}

process_sample sample_process(pid_t pid) {
    process_sample s;
    s.ticks = tu_bench::process_ticks(pid);
    for (const auto &[tid, task] : tu_bench::process_threads(pid)) {
        thread_sample t;
        t.name = tu_bench::read_file(task + "/comm");
        while (!t.name.empty() && t.name.back() == '\n')
            t.name.pop_back();
        std::string status = tu_bench::read_file(task + "/status");
        t.switches = status_field(status, "voluntary_ctxt_switches") +
                     status_field(status, "nonvoluntary_ctxt_switches");
        t.run_ns = tu_bench::thread_run_ns(task);
        s.threads[tid] = t;
    }
    return s;
}

// A daemon with a null sink, left alone for a window: suspended (every sink and source) or not.
void BM_daemon_idle(benchmark::State &state, bool suspended) {
    sandbox sb;
    if (!sb.ok()) {
        state.SkipWithError("no sandbox");
        return;
    }
    std::string script = "load-module module-null-sink\n";
    if (suspended)
        script += "suspend-sink 1\nsuspend-source 1\n";
    tu_bench::write_file(sb.path("idle.tu"), script);

    std::map<std::string, double> thread_wakeups;
    double total_seconds = 0, ticks = 0, run_ns = 0, switches = 0;
    for (auto _ : state) {
        child c(sb, daemon_args({"-F", sb.path("idle.tu")}));
        if (!c.wait_for_line(DAEMON_STARTED)) {
            fail(state, "the daemon did not start", c);
            break;
        }
        // Anything the daemon logs from here on waits in the pipe; reading it afterwards keeps
        // this process from polling during the window.
        std::this_thread::sleep_for(IDLE_SETTLE);
        process_sample a = sample_process(c.pid());
        auto t0 = clock_type::now();
        std::this_thread::sleep_for(idle_window());
        process_sample b = sample_process(c.pid());
        auto t1 = clock_type::now();
        c.set_nonblocking();
        c.drain();

        double secs = seconds_between(t0, t1);
        state.SetIterationTime(secs);
        total_seconds += secs;
        ticks += (double) (b.ticks - a.ticks);
        for (const auto &[tid, t] : b.threads) {
            auto before = a.threads.find(tid);
            unsigned long long sw0 = before == a.threads.end() ? 0 : before->second.switches;
            unsigned long long ns0 = before == a.threads.end() ? 0 : before->second.run_ns;
            switches += (double) (t.switches - sw0);
            run_ns += (double) (t.run_ns - ns0);
            thread_wakeups[t.name] += (double) (t.switches - sw0);
        }

        kill(c.pid(), SIGTERM);
        int status = c.finish();
        if (!stopped_cleanly(status, c)) {
            fail(state, "the daemon did not stop cleanly", c);
            break;
        }
    }
    if (total_seconds <= 0)
        return;

    const double tick_ms = 1000.0 / (double) sysconf(_SC_CLK_TCK);
    state.counters["cpu_ms"] = benchmark::Counter(ticks * tick_ms / total_seconds);
    state.counters["cpu_run_ms"] = benchmark::Counter(run_ns / 1e6 / total_seconds);
    state.counters["wakeups"] = benchmark::Counter(switches / total_seconds);
    for (const auto &[name, n] : thread_wakeups)
        state.counters["wakeups[" + name + "]"] = benchmark::Counter(n / total_seconds);
}

} // namespace

BENCHMARK(BM_peer_true)->Name("peer fork exec /bin/true")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_daemon_startup)->Name("daemon start-up")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_daemon_shutdown)->Name("daemon shut-down")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_daemon_idle, suspended, true)
    ->Name("daemon idle, null sink suspended")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_daemon_idle, running, false)
    ->Name("daemon idle, null sink running")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

int main(int argc, char **argv) {
    // A daemon that a benchmark leaves behind is killed by its child object; one that dies while
    // the pipe is being written must not take this program with it.
    signal(SIGPIPE, SIG_IGN);
    const tu_bench::pair_list pairs = {
        {"daemon start-up/manual_time", "peer fork exec /bin/true/manual_time"},
        {"daemon shut-down/manual_time", "peer fork exec /bin/true/manual_time"},
    };
    return tu_bench::run_with_ratios(argc, argv, pairs);
}
