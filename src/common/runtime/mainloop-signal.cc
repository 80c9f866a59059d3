// UNIX signals through the main loop: the handler writes the signal number into a pipe, an I/O
// event of the loop reads it back and runs the signal's callback in the loop's thread.
//
// All state here belongs to the main-loop thread, except the write end of the pipe, which the
// handler reads from whatever thread receives the signal.

#include <tunra/mainloop-signal.h>

#include <errno.h>
#include <signal.h>
#include <string.h>

#include <atomic>

#include <tunra/xmalloc.h>

#include "runtime/core-error.h"
#include "runtime/core-util.h"
#include "runtime/fdutil.h"
#include "runtime/i18n.h"
#include "runtime/log.h"
#include "runtime/macros.h"

struct tu_signal_event {
    int sig;
    // The disposition in force before this event, put back when it is freed.
    struct sigaction saved_sigaction;
    void *userdata;
    tu_signal_cb_t callback;
    tu_signal_destroy_cb_t destroy_callback;
    // The process-wide list, newest first.
    tu_signal_event *previous, *next;
};

namespace {

tu_mainloop_api *api = nullptr;
int signal_pipe[2] = {-1, -1};
// The write end as the handler sees it; -1 while the pipe is closed. An atomic that is always lock
// free is safe to read from a signal handler.
std::atomic<int> signal_write_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);
tu_io_event *io_event = nullptr;
tu_signal_event *signals = nullptr;

// Runs in whatever thread receives the signal: async-signal-safe, nothing but one write.
void signal_handler(int sig) {
    int saved_errno = errno;

    int fd = signal_write_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        int type = 1; // a pipe: write plainly
        (void) tu_write(fd, &sig, sizeof(sig), &type);
    }

    errno = saved_errno;
}

void dispatch(tu_mainloop_api *a, int sig) {
    for (tu_signal_event *s = signals; s; s = s->next) {
        if (s->sig != sig)
            continue;
        tu_assert(s->callback);
        s->callback(a, s, sig, s->userdata);
        return;
    }
}

// One signal number per wake-up: further numbers keep the pipe readable for the next iterations.
void callback(tu_mainloop_api *a, tu_io_event *e, int fd, tu_io_event_flags_t f, void *userdata) {
    tu_assert(a);
    tu_assert(e);
    tu_assert(f == TU_IO_EVENT_INPUT);
    tu_assert(e == io_event);
    tu_assert(fd == signal_pipe[0]);

    int sig;
    ssize_t r = tu_read(signal_pipe[0], &sig, sizeof(sig), nullptr);
    if (r < 0) {
        if (errno == EAGAIN)
            return;
        tu_log_error("read(): %s", tu_cstrerror(errno));
        return;
    }
    if (r != (ssize_t) sizeof(sig)) {
        tu_log_warn("short read()");
        return;
    }

    dispatch(a, sig);
}

} // namespace

int tu_signal_init(tu_mainloop_api *a) {
    tu_assert(a);
    tu_assert(!api);
    tu_assert(signal_pipe[0] == -1 && signal_pipe[1] == -1);
    tu_assert(!io_event);

    if (tu_pipe_cloexec(signal_pipe) < 0) {
        tu_log_error("pipe(): %s", tu_cstrerror(errno));
        return -1;
    }

    tu_make_fd_nonblock(signal_pipe[0]);
    tu_make_fd_nonblock(signal_pipe[1]);
    signal_write_fd.store(signal_pipe[1], std::memory_order_relaxed);

    api = a;
    io_event = api->io_new(api, signal_pipe[0], TU_IO_EVENT_INPUT, callback, nullptr);
    tu_assert_se(io_event);
    return 0;
}

void tu_signal_done(void) {
    while (signals)
        tu_signal_free(signals);

    if (io_event) {
        tu_assert(api);
        tu_assert(api->io_free);
        api->io_free(io_event);
        io_event = nullptr;
    }

    signal_write_fd.store(-1, std::memory_order_relaxed);
    tu_close_pipe(signal_pipe);
    api = nullptr;
}

tu_signal_event *tu_signal_new(int sig, tu_signal_cb_t cb, void *userdata) {
    tu_assert(sig > 0);
    tu_assert(cb);

    tu_init_i18n();

    for (tu_signal_event *e = signals; e; e = e->next)
        if (e->sig == sig)
            return nullptr;

    tu_signal_event *e = tu_xnew0(tu_signal_event, 1);
    e->sig = sig;
    e->callback = cb;
    e->userdata = userdata;

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;

    if (sigaction(sig, &sa, &e->saved_sigaction) < 0) {
        tu_xfree(e);
        return nullptr;
    }

    e->previous = nullptr;
    e->next = signals;
    if (signals)
        signals->previous = e;
    signals = e;
    return e;
}

void tu_signal_free(tu_signal_event *e) {
    tu_assert(e);

    if (e->next)
        e->next->previous = e->previous;
    if (e->previous)
        e->previous->next = e->next;
    else
        signals = e->next;

    tu_assert_se(sigaction(e->sig, &e->saved_sigaction, nullptr) == 0);

    if (e->destroy_callback)
        e->destroy_callback(api, e, e->userdata);

    tu_xfree(e);
}

void tu_signal_set_destroy(tu_signal_event *e, tu_signal_destroy_cb_t cb) {
    tu_assert(e);
    e->destroy_callback = cb;
}
