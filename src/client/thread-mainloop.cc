// The threaded main loop: a standard main loop run by a thread of its own under one lock that the
// loop thread gives up only while it waits in poll.

#include <tunra/thread-mainloop.h>

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <tunra/mainloop.h>
#include <tunra/xmalloc.h>

#include "runtime/i18n.h"
#include "runtime/macros.h"
#include "runtime/mutex.h"
#include "runtime/thread.h"

namespace {

constexpr const char *DEFAULT_THREAD_NAME = "threaded-ml";

}  // namespace

struct tu_threaded_mainloop {
    tu_mainloop *real_mainloop;
    // Both counters are read and written only with `mutex` held.
    int n_waiting;            // threads inside tu_threaded_mainloop_wait()
    int n_waiting_for_accept; // signals still waiting for their accept
    // Written only by the program thread in start and free, with `mutex` held in start so that the
    // loop thread, which takes the mutex first, never sees it unset.
    tu_thread *thread;
    tu_mutex *mutex; // recursive and priority-inheriting
    tu_cond *cond;        // broadcast by signal
    tu_cond *accept_cond; // signalled by accept
    char *name;           // the loop thread's name; null for the default
};

namespace {

bool in_worker(tu_threaded_mainloop *m) {
    return m->thread && tu_thread_self() == m->thread;
}

// The only place where the loop thread is without the lock: program threads get their turn here.
// Changes they make to the loop's events meanwhile wake the poll by themselves.
// Called from the loop thread.
int poll_func(struct pollfd *ufds, unsigned long nfds, int timeout, void *userdata) {
    auto *mutex = static_cast<tu_mutex *>(userdata);
    tu_assert(mutex);

    tu_mutex_unlock(mutex);
    const int r = poll(ufds, nfds, timeout);
    // The loop tells an interrupted poll from a failure by errno, which taking the lock may touch.
    const int saved_errno = errno;
    tu_mutex_lock(mutex);
    errno = saved_errno;

    return r;
}

// Called from the loop thread.
void thread_func(void *userdata) {
    auto *m = static_cast<tu_threaded_mainloop *>(userdata);
    tu_assert(m);

    // Signals go to the program's other threads.
    sigset_t mask;
    sigfillset(&mask);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);

    tu_mutex_lock(m->mutex);
    (void) tu_mainloop_run(m->real_mainloop, nullptr);
    tu_mutex_unlock(m->mutex);
}

// Called from the loop thread.
void rename_cb(tu_mainloop_api *, void *userdata) {
    auto *m = static_cast<tu_threaded_mainloop *>(userdata);
    tu_assert(m);
    tu_thread_set_name(m->thread, m->name);
}

}  // namespace

tu_threaded_mainloop *tu_threaded_mainloop_new(void) {
    tu_init_i18n();

    auto *m = tu_xnew0(tu_threaded_mainloop, 1);
    if (!(m->real_mainloop = tu_mainloop_new())) {
        tu_xfree(m);
        return nullptr;
    }

    m->mutex = tu_mutex_new(true, true);
    m->cond = tu_cond_new();
    m->accept_cond = tu_cond_new();

    tu_mainloop_set_poll_func(m->real_mainloop, poll_func, m->mutex);
    return m;
}

void tu_threaded_mainloop_free(tu_threaded_mainloop *m) {
    tu_assert(m);
    // Freeing the loop from one of its own callbacks would pull the loop out from under it.
    tu_assert(!in_worker(m) || !tu_thread_is_running(m->thread));

    tu_threaded_mainloop_stop(m);

    if (m->thread)
        tu_thread_free(m->thread);

    tu_mainloop_free(m->real_mainloop);
    tu_mutex_free(m->mutex);
    tu_cond_free(m->cond);
    tu_cond_free(m->accept_cond);
    tu_xfree(m->name);
    tu_xfree(m);
}

int tu_threaded_mainloop_start(tu_threaded_mainloop *m) {
    tu_assert(m);
    tu_assert(!m->thread || !tu_thread_is_running(m->thread));

    tu_mutex_lock(m->mutex);
    // A thread that ended on its own (a quit from a callback) leaves its record behind.
    if (m->thread)
        tu_thread_free(m->thread);
    m->thread = tu_thread_new(m->name ? m->name : DEFAULT_THREAD_NAME, thread_func, m);
    const bool started = m->thread != nullptr;
    tu_mutex_unlock(m->mutex);

    return started ? 0 : -1;
}

void tu_threaded_mainloop_stop(tu_threaded_mainloop *m) {
    tu_assert(m);

    if (!m->thread || !tu_thread_is_running(m->thread))
        return;

    // The loop thread cannot join itself.
    tu_assert(!in_worker(m));

    tu_mutex_lock(m->mutex);
    tu_mainloop_quit(m->real_mainloop, 0);
    tu_mutex_unlock(m->mutex);

    tu_thread_join(m->thread);
}

void tu_threaded_mainloop_lock(tu_threaded_mainloop *m) {
    tu_assert(m);
    // Callbacks run with the lock held already.
    tu_assert(!in_worker(m) || !tu_thread_is_running(m->thread));

    tu_mutex_lock(m->mutex);
}

void tu_threaded_mainloop_unlock(tu_threaded_mainloop *m) {
    tu_assert(m);
    tu_assert(!in_worker(m) || !tu_thread_is_running(m->thread));

    tu_mutex_unlock(m->mutex);
}

void tu_threaded_mainloop_wait(tu_threaded_mainloop *m) {
    tu_assert(m);
    // The loop thread waiting for itself would never be woken.
    tu_assert(!in_worker(m) || !tu_thread_is_running(m->thread));

    m->n_waiting++;
    tu_cond_wait(m->cond, m->mutex);
    tu_assert(m->n_waiting > 0);
    m->n_waiting--;
}

void tu_threaded_mainloop_signal(tu_threaded_mainloop *m, int wait_for_accept) {
    tu_assert(m);

    tu_cond_signal(m->cond, true);

    if (wait_for_accept) {
        m->n_waiting_for_accept++;
        while (m->n_waiting_for_accept > 0)
            tu_cond_wait(m->accept_cond, m->mutex);
    }
}

void tu_threaded_mainloop_accept(tu_threaded_mainloop *m) {
    tu_assert(m);
    tu_assert(!in_worker(m) || !tu_thread_is_running(m->thread));
    tu_assert(m->n_waiting_for_accept > 0);

    m->n_waiting_for_accept--;
    tu_cond_signal(m->accept_cond, false);
}

int tu_threaded_mainloop_get_retval(tu_threaded_mainloop *m) {
    tu_assert(m);
    return tu_mainloop_get_retval(m->real_mainloop);
}

tu_mainloop_api *tu_threaded_mainloop_get_api(tu_threaded_mainloop *m) {
    tu_assert(m);
    return tu_mainloop_get_api(m->real_mainloop);
}

int tu_threaded_mainloop_in_thread(tu_threaded_mainloop *m) {
    tu_assert(m);
    return in_worker(m) ? 1 : 0;
}

void tu_threaded_mainloop_set_name(tu_threaded_mainloop *m, const char *name) {
    tu_assert(m);
    tu_assert(name);

    if (in_worker(m)) {
        // A callback: the lock is held and this is the thread to rename.
        tu_xfree(m->name);
        m->name = tu_xstrdup(name);
        tu_thread_set_name(m->thread, m->name);
        return;
    }

    tu_mutex_lock(m->mutex);
    tu_xfree(m->name);
    m->name = tu_xstrdup(name);
    // A thread can only rename itself: the running loop thread does it in its next iteration.
    if (m->thread && tu_thread_is_running(m->thread))
        tu_mainloop_api_once(tu_mainloop_get_api(m->real_mainloop), rename_cb, m);
    tu_mutex_unlock(m->mutex);
}
