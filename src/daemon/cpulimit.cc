// The CPU-time watchdog.

#include "daemon/cpulimit.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include "runtime/core-error.h"
#include "runtime/core-util.h"
#include "runtime/fdutil.h"
#include "runtime/macros.h"
#include "runtime/rtclock.h"

namespace {

// CPU seconds that may be used before the soft limit is checked.
constexpr unsigned CPUTIME_INTERVAL_SOFT = 10;
// CPU seconds left after the soft limit was hit before the process aborts.
constexpr unsigned CPUTIME_INTERVAL_HARD = 5;
// The share of wall time above which using the interval counts as a busy loop.
constexpr double CPUTIME_PERCENT = 70.0;

enum phase_t { PHASE_IDLE = 0, PHASE_SOFT = 1 };

// Shared with the signal handler, which runs asynchronously: it touches only phase, last_time,
// the pipe's write end and the resource limit. Plain volatile scalars suffice, the handler
// interrupts the one thread that runs it and the main thread writes them only while the handler
// is not installed.
volatile sig_atomic_t phase = PHASE_IDLE;
volatile tu_usec_t last_time = 0;
int the_pipe[2] = {-1, -1};

tu_mainloop_api *api = nullptr;
tu_io_event *io_event = nullptr;
bool installed = false;
struct sigaction sigaction_prev;

// Plain writes only: this runs inside the signal handler.
void write_err(const char *p) {
    size_t l = strlen(p);
    while (l > 0) {
        ssize_t r = write(STDERR_FILENO, p, l);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return;
        p += r;
        l -= static_cast<size_t>(r);
    }
}

// Sets the soft limit t CPU seconds beyond what the process has used so far.
void reset_cpu_time(unsigned t) {
    struct rusage ru;
    tu_assert_se(getrusage(RUSAGE_SELF, &ru) >= 0);

    const rlim_t used = static_cast<rlim_t>(ru.ru_utime.tv_sec) + static_cast<rlim_t>(ru.ru_stime.tv_sec);

    struct rlimit rl;
    tu_assert_se(getrlimit(RLIMIT_CPU, &rl) >= 0);
    rl.rlim_cur = used + t;
    tu_assert_se(setrlimit(RLIMIT_CPU, &rl) >= 0);
}

void signal_handler(int sig) {
    const int saved_errno = errno;

    tu_assert(sig == SIGXCPU);

    if (phase == PHASE_IDLE) {
        const tu_usec_t now = tu_rtclock_now();
        const tu_usec_t elapsed = now - last_time;

        if (static_cast<double>(elapsed) * (CPUTIME_PERCENT / 100.0) <=
            static_cast<double>(CPUTIME_INTERVAL_SOFT) * 1000000.0) {
            static const char c = 'X';

            write_err("Soft CPU time limit exhausted, terminating.\n");

            // Tell the main loop; it quits from there.
            (void) !write(the_pipe[1], &c, sizeof(c));

            phase = PHASE_SOFT;
            reset_cpu_time(CPUTIME_INTERVAL_HARD);
        } else {
            // Busy, but not a busy loop: look again after the next interval.
            reset_cpu_time(CPUTIME_INTERVAL_SOFT);
            last_time = now;
        }
    } else if (phase == PHASE_SOFT) {
        write_err("Hard CPU time limit exhausted, terminating forcibly.\n");
        abort();
    }

    errno = saved_errno;
}

void callback(tu_mainloop_api *m, tu_io_event *e, int fd, tu_io_event_flags_t f, void *) {
    char c;

    tu_assert(m);
    tu_assert(e);
    tu_assert(f == TU_IO_EVENT_INPUT);
    tu_assert(e == io_event);
    tu_assert(fd == the_pipe[0]);

    tu_log_error("Received request to terminate due to CPU overload.");

    (void) !tu_read(the_pipe[0], &c, sizeof(c), nullptr);
    m->quit(m, 1);
}

} // namespace

int tu_cpu_limit_init(tu_mainloop_api *m) {
    tu_assert(m);
    tu_assert(!api);
    tu_assert(!io_event);
    tu_assert(the_pipe[0] < 0);
    tu_assert(the_pipe[1] < 0);
    tu_assert(!installed);

    last_time = tu_rtclock_now();

    if (tu_pipe_cloexec(the_pipe) < 0) {
        tu_log_error("pipe() failed: %s", tu_cstrerror(errno));
        return -1;
    }

    tu_make_fd_nonblock(the_pipe[0]);
    tu_make_fd_nonblock(the_pipe[1]);

    api = m;
    io_event = api->io_new(api, the_pipe[0], TU_IO_EVENT_INPUT, callback, nullptr);

    phase = PHASE_IDLE;

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;

    if (sigaction(SIGXCPU, &sa, &sigaction_prev) < 0) {
        tu_cpu_limit_done();
        return -1;
    }

    installed = true;

    reset_cpu_time(CPUTIME_INTERVAL_SOFT);

    return 0;
}

void tu_cpu_limit_done(void) {
    if (io_event) {
        tu_assert(api);
        api->io_free(io_event);
        io_event = nullptr;
    }
    api = nullptr;

    tu_close_pipe(the_pipe);

    if (installed) {
        tu_assert_se(sigaction(SIGXCPU, &sigaction_prev, nullptr) >= 0);
        installed = false;
    }
}
