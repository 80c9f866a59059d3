#ifndef TU_TESTS_DAEMON_LIVE_DAEMON_H
#define TU_TESTS_DAEMON_LIVE_DAEMON_H

// Shared by the end-to-end tests that put a running daemon under load from hostile or dying
// peers: the daemon in a sandbox with the null sink "null", the native UNIX listener and whatever
// other modules a test adds, its log in a file; what it uses as the kernel shows it (descriptors,
// CPU time, resident memory); and the client tools run against it.
//
// Every wait is bounded only against a hang; the one bound on a measured amount of time is a
// CPU-time bound that tells an idle daemon from a spinning one.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../common/runtime/child_process.h"
#include "e2e_audio.h"

namespace tu_daemon_e2e {

inline std::string tool(const char *name) {
    return std::string(TU_TOOLS_DIR) + "/" + name;
}

// The number of descriptors process pid has open.
inline size_t fd_count(pid_t pid) {
    size_t n = 0;
    if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (struct dirent *de = readdir(d))
            if (de->d_name[0] != '.')
                n++;
        closedir(d);
    }
    return n;
}

// The CPU time (user and system, all threads) process pid has used, in clock ticks.
inline long cpu_ticks(pid_t pid) {
    const std::string stat = tu_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The fields after the command name, which is in parentheses and may hold anything: the
    // state first, user time eleventh, system time twelfth.
    std::istringstream in(stat.substr(stat.rfind(')') + 1));
    std::vector<std::string> f;
    for (std::string w; f.size() < 13 && in >> w;)
        f.push_back(w);
    return f.size() < 13 ? -1 : atol(f[11].c_str()) + atol(f[12].c_str());
}

// The share of one CPU that process pid used over about a second.
inline double cpu_share_over_a_second(pid_t pid) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    const long t0 = cpu_ticks(pid);
    usleep(1000000);
    const long t1 = cpu_ticks(pid);
    clock_gettime(CLOCK_MONOTONIC, &b);
    const double wall = (double) (b.tv_sec - a.tv_sec) + (double) (b.tv_nsec - a.tv_nsec) / 1e9;
    return (double) (t1 - t0) / (double) sysconf(_SC_CLK_TCK) / wall;
}

// The resident memory of process pid in KiB.
inline long rss_kib(pid_t pid) {
    const std::string status = tu_test::read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t p = status.find("VmRSS:");
    return p == std::string::npos ? -1 : atol(status.c_str() + p + 6);
}

// A CPU share that an idle daemon (the null sink's clock and nothing else) stays far below and a
// daemon that spins on some descriptor far exceeds.
constexpr double IDLE_CPU_SHARE = 0.25;

// The stereo S16LE tone the local clients play, 44100 Hz.
inline std::string local_tone(size_t frames) {
    return s16_stereo_tone(frames, 44100, 440.0, 9000, 6000, 9000, 4000);
}

class live_daemon {
public:
    // modules: loaded after the null sink and the native UNIX listener, each with its arguments.
    explicit live_daemon(const std::vector<std::string> &modules) {
        const std::string module_path = std::string(TU_TEST_MODULE_DIR) + ":" + TU_MODULE_BUILD_DIR;
        std::vector<std::string> args = {"-n", "--exit-idle-time=-1", "--log-level=info",
                                         "--log-target=file:" + log_path(), "-p", module_path,
                                         "-L", "module-null-sink sink_name=null",
                                         "-L", "module-native-protocol-unix"};
        for (const auto &m : modules) {
            args.push_back("-L");
            args.push_back(m);
        }
        tu_test::write_file(tone_path(), local_tone(44100 / 5));
        daemon_ = std::make_unique<process>(sb_, args);
        ready_ = wait_log("Daemon startup complete.");
    }

    bool ready() const { return ready_; }
    const sandbox &sb() const { return sb_; }
    pid_t pid() const { return daemon_->pid(); }
    bool alive() const { return kill(pid(), 0) == 0; }
    std::string path(const std::string &name) const { return sb_.path(name); }
    std::string log_path() const { return sb_.path("daemon.log"); }
    std::string log() const {
        std::string s = tu_test::read_file(log_path());
        return s == "<missing>" ? "" : s;
    }

    // Polls the log until text appears at or after position from; false when the daemon ends
    // first.
    bool wait_log(const std::string &text, size_t from = 0) const {
        for (int i = 0; i < HANG_GUARD_MS / 20; i++) {
            const std::string l = log();
            if (l.size() > from && l.find(text, from) != std::string::npos)
                return true;
            if (!alive())
                return false;
            usleep(20000);
        }
        ADD_FAILURE() << "\"" << text << "\" never appears in the daemon's log";
        return false;
    }

    // Polls the daemon's descriptors until at most n are open; the last count seen.
    size_t wait_fds_down_to(size_t n) const {
        size_t now = fd_count(pid());
        for (int i = 0; i < HANG_GUARD_MS / 20 && now > n && alive(); i++) {
            usleep(20000);
            now = fd_count(pid());
        }
        return now;
    }

    // Runs a program (its path first) to its end: its exit status, and its output in *out.
    int run(const std::vector<std::string> &argv, std::string *out = nullptr) const {
        process p(sb_, peer_command{argv});
        const int status = p.finish();
        if (out)
            *out = p.out();
        return status;
    }

    // A local client plays a fifth of a second of tone on the null sink to its end: true when it
    // succeeds. The daemon has let the client go when it returns (its connection closed; tucat
    // can be gone before the daemon has seen it go).
    bool local_client_plays() const {
        const size_t from = log().size();
        return run({tool("tucat"), "-d", "null", tone_path()}) == 0 && wait_log("Freed", from);
    }

    // The daemon's descriptors once nothing is in flight: the least count over a fifth of a second
    // (a connection being closed right then is not counted).
    size_t settled_fd_count() const {
        size_t least = fd_count(pid());
        for (int i = 0; i < 10; i++) {
            usleep(20000);
            least = std::min(least, fd_count(pid()));
        }
        return least;
    }

    std::string tone_path() const { return sb_.path("local-tone.raw"); }

private:
    sandbox sb_;
    std::unique_ptr<process> daemon_;
    bool ready_ = false;
};

} // namespace tu_daemon_e2e

#endif
