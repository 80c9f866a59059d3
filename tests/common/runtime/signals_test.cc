// Signal names, the "not trapped" warning, the signal mask and the reset of dispositions.
// Everything that changes the process's signal state runs in a forked child.

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "runtime/signals.h"

namespace {

using tu_test::run_logged;

TEST(SignalNames, FixedNames) {
    static const char *const names[] = {
        "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",    "SIGTRAP", "SIGABRT", "SIGBUS",  "SIGFPE",
        "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",   "SIGPIPE", "SIGALRM", "SIGTERM", "SIGSTKFLT",
        "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",   "SIGTTIN", "SIGTTOU", "SIGURG",  "SIGXCPU",
        "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS",
    };
    for (int sig = 1; sig <= 31; sig++)
        EXPECT_STREQ(tu_sig2str(sig), names[sig - 1]) << sig;

    // The table follows the system's numbering.
    EXPECT_STREQ(tu_sig2str(SIGILL), "SIGILL");
    EXPECT_STREQ(tu_sig2str(SIGCHLD), "SIGCHLD");
    EXPECT_STREQ(tu_sig2str(SIGSYS), "SIGSYS");
}

TEST(SignalNames, FormattedNames) {
    struct Case {
        int sig;
        std::string name;
    } cases[] = {
        {0, "SIG0"},
        {-1, "SIG-1"},
        {65, "SIG65"},
        {1000, "SIG1000"},
        {SIGRTMIN, "SIGRTMIN+0"},
        {SIGRTMIN + 2, "SIGRTMIN+2"},
        {SIGRTMAX, "SIGRTMIN+" + std::to_string(SIGRTMAX - SIGRTMIN)},
        {SIGRTMAX + 1, "SIG" + std::to_string(SIGRTMAX + 1)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tu_sig2str(c.sig), c.name) << c.sig;

    // The numbers the C library keeps for itself below the run-time SIGRTMIN have no RT name.
    for (int sig = 32; sig < SIGRTMIN; sig++)
        EXPECT_EQ(tu_sig2str(sig), "SIG" + std::to_string(sig));
}

// A constant name leaves the formatted one alone; the next formatted name replaces it (the old
// one is freed then: the leak checker of the sanitizer build sees it when that does not happen).
TEST(SignalNames, FormattedNameLivesUntilTheNextOne) {
    const char *a = tu_sig2str(SIGRTMIN + 3);
    EXPECT_STREQ(tu_sig2str(SIGINT), "SIGINT");
    EXPECT_STREQ(tu_sig2str(SIGTERM), "SIGTERM");
    EXPECT_STREQ(a, "SIGRTMIN+3");

    const char *b = tu_sig2str(77);
    EXPECT_STREQ(b, "SIG77");
}

struct TrapCase {
    const char *what;
    void (*prepare)();
    bool warns;
};

void noop_handler(int) {}

TEST(SignalTrapCheck, WarnsOnlyForDefaultUnblocked) {
    const TrapCase cases[] = {
        {"default", [] { signal(SIGPIPE, SIG_DFL); }, true},
        {"ignored", [] { signal(SIGPIPE, SIG_IGN); }, false},
        {"handled", [] { signal(SIGPIPE, noop_handler); }, false},
        {"blocked",
         [] {
             signal(SIGPIPE, SIG_DFL);
             sigset_t s;
             sigemptyset(&s);
             sigaddset(&s, SIGPIPE);
             sigprocmask(SIG_BLOCK, &s, nullptr);
         },
         false},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = run_logged({{"TUNRA_LOG", "4"}}, [&c] {
            c.prepare();
            tu_check_signal_is_blocked(SIGPIPE);
            return 0;
        });
        EXPECT_EQ(r.exit_status, 0);
        bool warned = r.err.find("SIGPIPE is not trapped. This might cause malfunction!") != std::string::npos;
        EXPECT_EQ(warned, c.warns) << r.err;
    }
}

// The mask as a string of the blocked signals 1..64 ("1,15,"), for readable failures.
std::string blocked_signals() {
    sigset_t s;
    sigprocmask(SIG_SETMASK, nullptr, &s);
    std::string r;
    for (int sig = 1; sig <= 64; sig++)
        if (sigismember(&s, sig) == 1)
            r += std::to_string(sig) + ",";
    return r;
}

void block_everything() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
}

TEST(SignalMask, UnblockLeavesExactlyTheListBlocked) {
    auto r = run_logged({}, [] {
        block_everything();
        if (tu_unblock_sigs(SIGUSR1, SIGTERM, -1) != 0)
            return 1;
        if (blocked_signals() != "10,15,")
            return 2;

        block_everything();
        if (tu_unblock_sigs(-1) != 0 || !blocked_signals().empty())
            return 3;

        // A list ends at its first value of 0 or below.
        block_everything();
        const int list[] = {SIGHUP, SIGRTMIN, 0, SIGINT, -1};
        if (tu_unblock_sigsv(list) != 0)
            return 4;
        if (blocked_signals() != "1," + std::to_string(SIGRTMIN) + ",")
            return 5;

        // Blocking starts from nothing, not from the old mask.
        block_everything();
        const int empty[] = {-1};
        if (tu_unblock_sigsv(empty) != 0 || !blocked_signals().empty())
            return 6;

        // A number no signal has fails without touching the mask.
        block_everything();
        std::string before = blocked_signals();
        errno = 0;
        if (tu_unblock_sigs(SIGUSR2, 100, -1) != -1 || errno != EINVAL)
            return 7;
        if (blocked_signals() != before)
            return 8;
        return 0;
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

// Installs a handler with flags and a mask for every signal that takes one; returns how many.
int handle_everything() {
    int n = 0;
    for (int sig = 1; sig <= 64; sig++) {
        struct sigaction sa = {};
        sa.sa_handler = sig % 2 ? noop_handler : SIG_IGN;
        sa.sa_flags = SA_RESTART;
        sigfillset(&sa.sa_mask);
        if (sigaction(sig, &sa, nullptr) == 0)
            n++;
    }
    return n;
}

// "1,2,..." of the signals whose disposition is not the default.
std::string non_default_signals() {
    std::string r;
    for (int sig = 1; sig <= 64; sig++) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL)
            r += std::to_string(sig) + ",";
    }
    return r;
}

TEST(SignalReset, ResetsAllButTheListAndTheUncatchable) {
    auto r = run_logged({}, [] {
        if (handle_everything() < 31 - 2)
            return 1;
        if (tu_reset_sigs(SIGUSR1, SIGCHLD, -1) != 0)
            return 2;
        if (non_default_signals() != "10,17,")
            return 3;

        // The kept ones still have their flags and mask.
        struct sigaction sa;
        sigaction(SIGUSR1, nullptr, &sa);
        if (sa.sa_handler == SIG_DFL || !(sa.sa_flags & SA_RESTART) || !sigismember(&sa.sa_mask, SIGTERM))
            return 4;

        // A reset one has no mask and no flags left.
        sigaction(SIGTERM, nullptr, &sa);
        if (sigismember(&sa.sa_mask, SIGINT) || (sa.sa_flags & SA_RESTART))
            return 5;

        handle_everything();
        if (tu_reset_sigs(-1) != 0 || !non_default_signals().empty())
            return 6;

        handle_everything();
        const int list[] = {SIGRTMIN + 1, SIGHUP, 0};
        if (tu_reset_sigsv(list) != 0)
            return 7;
        if (non_default_signals() != "1," + std::to_string(SIGRTMIN + 1) + ",")
            return 8;
        return 0;
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

TEST(SignalPipe, DisableKeepsTheRestOfTheRecord) {
    auto r = run_logged({}, [] {
        struct sigaction sa = {};
        sa.sa_handler = noop_handler;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaddset(&sa.sa_mask, SIGUSR2);
        sigaction(SIGPIPE, &sa, nullptr);

        tu_disable_sigpipe();

        struct sigaction now;
        sigaction(SIGPIPE, nullptr, &now);
        if (now.sa_handler != SIG_IGN)
            return 1;
        if (!(now.sa_flags & SA_RESTART) || !sigismember(&now.sa_mask, SIGUSR2))
            return 2;

        // From the default disposition too: writing to a pipe without reader gives EPIPE
        // instead of ending the process.
        signal(SIGPIPE, SIG_DFL);
        tu_disable_sigpipe();
        int p[2];
        if (pipe(p) < 0)
            return 3;
        close(p[0]);
        if (write(p[1], "x", 1) != -1 || errno != EPIPE)
            return 4;
        return 0;
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

} // namespace
