// Pollable binary semaphore.
//
// `signalled` is the semaphore itself; the descriptor only wakes a sleeper. A poster sets
// `signalled` first and then looks at `waiting`; a waiter raises `waiting` first and then looks at
// `signalled`. With sequentially consistent atomics at least one of the two sees the other, so a
// post is either seen directly or followed by a wake-up on the descriptor, and no post is lost.
//
// `in_pipe` counts wake-ups written (or about to be written: it is raised before the write) and
// not yet read. Every entry point first drains those stale wake-ups, so the descriptor is readable
// only because of a post that happened while a waiter was armed. Draining may briefly block on a
// wake-up whose write is still in flight; it never blocks longer than that.

#include "runtime/fdsem.h"

#include <errno.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <new>

#include <tunra/xmalloc.h>

#include "runtime/core-error.h"
#include "runtime/core-util.h"
#include "runtime/fdutil.h"
#include "runtime/macros.h"

struct tu_fdsem {
    int fds[2]; // the pipe's read and write ends, -1 when an eventfd is used
    int efd;    // the eventfd, or -1
    tu_fdsem_data *data;
    tu_fdsem_data own_data; // where `data` points unless the counters are the caller's
};

static tu_fdsem *fdsem_alloc(int efd, int fds[2], tu_fdsem_data *shared) {
    tu_fdsem *f = new (tu_xmalloc(sizeof(tu_fdsem))) tu_fdsem;
    f->efd = efd;
    f->fds[0] = fds ? fds[0] : -1;
    f->fds[1] = fds ? fds[1] : -1;
    f->data = shared ? shared : &f->own_data;
    return f;
}

static void data_reset(tu_fdsem_data *d) {
    tu_atomic_store(&d->waiting, 0);
    tu_atomic_store(&d->signalled, 0);
    tu_atomic_store(&d->in_pipe, 0);
}

tu_fdsem *tu_fdsem_new(void) {
    tu_fdsem *f;
    int efd = eventfd(0, EFD_CLOEXEC);

    if (efd >= 0) {
        f = fdsem_alloc(efd, nullptr, nullptr);
    } else {
        int fds[2];
        if (tu_pipe_cloexec(fds) < 0)
            return nullptr;
        f = fdsem_alloc(-1, fds, nullptr);
    }

    data_reset(f->data);
    return f;
}

tu_fdsem *tu_fdsem_new_shm(tu_fdsem_data *data, int *event_fd) {
    tu_assert(data);
    tu_assert(event_fd);

    int efd = eventfd(0, EFD_CLOEXEC);
    if (efd < 0)
        return nullptr;

    tu_fdsem *f = fdsem_alloc(efd, nullptr, data);
    data_reset(data);
    *event_fd = efd;
    return f;
}

tu_fdsem *tu_fdsem_open_shm(tu_fdsem_data *data, int event_fd) {
    tu_assert(data);
    tu_assert(event_fd >= 0);

    tu_make_fd_cloexec(event_fd);
    return fdsem_alloc(event_fd, nullptr, data);
}

void tu_fdsem_free(tu_fdsem *f) {
    tu_assert(f);

    if (f->efd >= 0)
        tu_close(f->efd);
    tu_close_pipe(f->fds);
    tu_xfree(f);
}

// Reads wake-ups from the descriptor, blocking until at least one is there. Returns how many were
// read, or 0 when interrupted by a signal. Any other outcome is fatal.
static int read_wakeups(tu_fdsem *f) {
    if (f->efd >= 0) {
        uint64_t u;
        ssize_t r = read(f->efd, &u, sizeof(u));
        if (r == (ssize_t) sizeof(u)) {
            tu_assert(u > 0 && u <= INT32_MAX);
            return (int) u;
        }
        if (r < 0 && errno == EINTR)
            return 0;
        tu_log_error("Invalid read from eventfd: %s", r < 0 ? tu_cstrerror(errno) : "EOF");
        tu_assert_not_reached();
    }

    char x[10];
    ssize_t r = read(f->fds[0], x, sizeof(x));
    if (r > 0)
        return (int) r;
    if (r < 0 && errno == EINTR)
        return 0;
    tu_log_error("Invalid read from pipe: %s", r < 0 ? tu_cstrerror(errno) : "EOF");
    tu_assert_not_reached();
}

static void write_wakeup(tu_fdsem *f) {
    for (;;) {
        ssize_t r;
        if (f->efd >= 0) {
            uint64_t u = 1;
            r = write(f->efd, &u, sizeof(u));
            if (r == (ssize_t) sizeof(u))
                return;
        } else {
            char x = 'x';
            r = write(f->fds[1], &x, 1);
            if (r == 1)
                return;
        }
        if (r < 0 && errno == EINTR)
            continue;
        tu_log_error(f->efd >= 0 ? "Invalid write to eventfd: %s" : "Invalid write to pipe: %s",
                     r < 0 ? tu_cstrerror(errno) : "EOF");
        tu_assert_not_reached();
    }
}

// Reads back every wake-up written and not yet read, so that the descriptor is quiet again.
static void drain(tu_fdsem *f) {
    while (tu_atomic_load(&f->data->in_pipe) > 0) {
        int n = read_wakeups(f);
        if (n > 0)
            tu_atomic_sub(&f->data->in_pipe, n);
    }
}

static bool consume(tu_fdsem *f) {
    return tu_atomic_cmpxchg(&f->data->signalled, 1, 0);
}

void tu_fdsem_post(tu_fdsem *f) {
    tu_assert(f);

    // Already posted: posts do not accumulate. Looking before the compare-and-swap changes no
    // outcome (a failed exchange would return here just the same) but leaves the cache line
    // shared while a stream of posts meets a semaphore nobody consumes yet.
    if (tu_atomic_load(&f->data->signalled) || !tu_atomic_cmpxchg(&f->data->signalled, 0, 1))
        return;

    if (tu_atomic_load(&f->data->waiting) == 0)
        return; // nobody sleeps on the descriptor; the next waiter sees `signalled`

    tu_atomic_inc(&f->data->in_pipe);
    write_wakeup(f);
}

void tu_fdsem_wait(tu_fdsem *f) {
    tu_assert(f);

    drain(f);
    if (consume(f))
        return;

    tu_atomic_inc(&f->data->waiting);
    while (!consume(f)) {
        int n = read_wakeups(f);
        if (n > 0)
            tu_atomic_sub(&f->data->in_pipe, n);
    }
    tu_assert_se(tu_atomic_dec(&f->data->waiting) >= 1);
}

int tu_fdsem_try(tu_fdsem *f) {
    tu_assert(f);

    drain(f);
    return consume(f) ? 1 : 0;
}

int tu_fdsem_get(tu_fdsem *f) {
    tu_assert(f);
    return f->efd >= 0 ? f->efd : f->fds[0];
}

int tu_fdsem_before_poll(tu_fdsem *f) {
    tu_assert(f);

    drain(f);
    if (consume(f))
        return -1;

    tu_atomic_inc(&f->data->waiting);

    // A post that came before `waiting` was raised wrote nothing: take it here.
    if (consume(f)) {
        tu_assert_se(tu_atomic_dec(&f->data->waiting) >= 1);
        return -1;
    }

    return 0;
}

int tu_fdsem_after_poll(tu_fdsem *f) {
    tu_assert(f);

    tu_assert_se(tu_atomic_dec(&f->data->waiting) >= 1);
    drain(f);
    return consume(f) ? 1 : 0;
}
