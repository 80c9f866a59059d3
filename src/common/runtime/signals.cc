// Signal names, signal masks and dispositions.

#include "runtime/signals.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>

#include <tunra/xmalloc.h>

#include "runtime/core-error.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/text.h"
#include "runtime/thread.h"

namespace {

// The highest signal number the reset covers; the kernel has 64 signals.
constexpr int MAX_SIGNAL = 64;

// Linux numbering.
constexpr const char *signal_names[] = {
    "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",    "SIGTRAP", "SIGABRT", "SIGBUS",  "SIGFPE",
    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",   "SIGPIPE", "SIGALRM", "SIGTERM", "SIGSTKFLT",
    "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",   "SIGTTIN", "SIGTTOU", "SIGURG",  "SIGXCPU",
    "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS",
};
static_assert(TU_ELEMENTSOF(signal_names) == 31);

// Holds the calling thread's last formatted name; freed with the thread or by the next one.
TU_STATIC_TLS_DECLARE(signame, tu_xfree);

// The list ended by a value of 0 or below, starting with first and going on with ap, as a new
// array that keeps the terminator.
int *collect_list(int first, va_list ap) {
    size_t n = 0;
    if (first > 0) {
        n = 1;
        va_list aq;
        va_copy(aq, ap);
        while (va_arg(aq, int) > 0)
            n++;
        va_end(aq);
    }

    int *list = tu_xnew(int, n + 1);
    if (n > 0) {
        list[0] = first;
        for (size_t i = 1; i < n; i++)
            list[i] = va_arg(ap, int);
    }
    list[n] = -1;
    return list;
}

bool in_list(const int list[], int sig) {
    for (const int *p = list; *p > 0; p++)
        if (*p == sig)
            return true;
    return false;
}

} // namespace

const char *tu_sig2str(int sig) {
    if (sig >= 1 && sig <= (int) TU_ELEMENTSOF(signal_names))
        return signal_names[sig - 1];

    char *t;
    if (sig >= 32 && sig <= MAX_SIGNAL && sig >= SIGRTMIN && sig <= SIGRTMAX)
        t = tu_sprintf_malloc("SIGRTMIN+%i", sig - SIGRTMIN);
    else
        t = tu_sprintf_malloc("SIG%i", sig);

    tu_xfree(signame_tls_set(t));
    return t;
}

void tu_check_signal_is_blocked(int sig) {
    sigset_t set;

    if (pthread_sigmask(SIG_SETMASK, nullptr, &set) != 0) {
        if (sigprocmask(SIG_SETMASK, nullptr, &set) < 0) {
            tu_log_error("sigprocmask(): %s", tu_cstrerror(errno));
            return;
        }
    }

    if (sigismember(&set, sig))
        return;

    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) < 0) {
        tu_log_error("sigaction(): %s", tu_cstrerror(errno));
        return;
    }

    if (sa.sa_handler != SIG_DFL)
        return;

    tu_log_warn("%s is not trapped. This might cause malfunction!", tu_sig2str(sig));
}

int tu_unblock_sigs(int except, ...) {
    va_list ap;
    va_start(ap, except);
    int *list = collect_list(except, ap);
    va_end(ap);

    int r = tu_unblock_sigsv(list);
    tu_xfree(list);
    return r;
}

int tu_unblock_sigsv(const int except[]) {
    tu_assert(except);

    sigset_t ss;
    if (sigemptyset(&ss) < 0)
        return -1;

    for (const int *p = except; *p > 0; p++)
        if (sigaddset(&ss, *p) < 0)
            return -1;

    return sigprocmask(SIG_SETMASK, &ss, nullptr);
}

int tu_reset_sigs(int except, ...) {
    va_list ap;
    va_start(ap, except);
    int *list = collect_list(except, ap);
    va_end(ap);

    int r = tu_reset_sigsv(list);
    tu_xfree(list);
    return r;
}

int tu_reset_sigsv(const int except[]) {
    tu_assert(except);

    for (int sig = 1; sig <= MAX_SIGNAL; sig++) {
        if (sig == SIGKILL || sig == SIGSTOP || in_list(except, sig))
            continue;

        struct sigaction sa = {};
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);

        // Numbers the system does not have (or keeps for itself) give EINVAL.
        if (sigaction(sig, &sa, nullptr) < 0 && errno != EINVAL)
            return -1;
    }

    return 0;
}

void tu_disable_sigpipe(void) {
    struct sigaction sa;

    if (sigaction(SIGPIPE, nullptr, &sa) < 0) {
        tu_log_error("sigaction(): %s", tu_cstrerror(errno));
        return;
    }

    sa.sa_handler = SIG_IGN;

    if (sigaction(SIGPIPE, &sa, nullptr) < 0)
        tu_log_error("sigaction(): %s", tu_cstrerror(errno));
}
