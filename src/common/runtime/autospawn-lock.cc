// The autospawn lock: an fcntl() lock file in the runtime directory, taken by a helper thread and
// passed between the acquirers of this process.

#include "runtime/autospawn-lock.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <tunra/xmalloc.h>

#include "runtime/core-error.h"
#include "runtime/core-util.h"
#include "runtime/dirs.h"
#include "runtime/fdutil.h"
#include "runtime/i18n.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/mutex.h"

namespace {

enum lock_state {
    STATE_IDLE,     // nothing attempted (or a helper thread is still waiting for the file)
    STATE_OWNING,   // the process holds the lock file, nobody in it uses the lock
    STATE_TAKEN,    // a caller holds the lock
    STATE_FAILED,   // taking the lock file failed; stays until the last done
};

// Lock order: global_mutex, then lock_fd_mutex. The helper thread takes only lock_fd_mutex. Both
// are created on first use and never freed: a helper thread may outlive the last user (see
// helper_abandoned).
tu_static_mutex global_mutex = TU_STATIC_MUTEX_INIT;
tu_static_mutex lock_fd_mutex = TU_STATIC_MUTEX_INIT;

// Guarded by global_mutex.
unsigned n_ref = 0;
// Set at the first init and closed at the last done, both under global_mutex and lock_fd_mutex.
// Acquirers, who hold a reference, read it freely; the helper thread writes to it under
// lock_fd_mutex only while it is not abandoned, that is while somebody holds a reference.
int pipe_fd[2] = {-1, -1};
// The helper thread while somebody will join it: the first acquirer or the last done after it
// stored its result. Guarded by global_mutex. A helper that is given up while it still waits (see
// helper_abandoned) is detached instead and ends by itself.
pthread_t helper;
bool helper_joinable = false;

// Guarded by lock_fd_mutex.
lock_state state = STATE_IDLE;
int lock_fd = -1;
// A helper thread has been started and has not yet stored its result.
bool helper_waiting = false;
// The last user left while the helper thread was still waiting for the lock file. It then gives
// the lock file up by itself when it gets it, instead of handing it over; a new acquirer that
// finds it still waiting takes it back into service. The last done thus never waits for another
// process, and the process never runs two helpers on the same lock file: fcntl() locks belong to
// the process, so a second helper would "get" a lock that the first one holds.
bool helper_abandoned = false;

tu_mutex *global() {
    return tu_static_mutex_get(&global_mutex, false, false);
}

tu_mutex *fd_mutex() {
    return tu_static_mutex_get(&lock_fd_mutex, false, false);
}

// Called with lock_fd_mutex held.
void ping() {
    static const char x = 'x';
    for (;;) {
        ssize_t s = write(pipe_fd[1], &x, 1);
        if (s == 1)
            return;

        // A full pipe already wakes its reader.
        if (s < 0 && errno == EAGAIN)
            return;

        tu_assert(s < 0 && errno == EINTR);
    }
}

// Called with lock_fd_mutex held.
void wait_for_ping() {
    struct pollfd pfd = {};
    pfd.fd = pipe_fd[0];
    pfd.events = POLLIN;

    // Unlock around the wait so that the helper thread and releasers can get to the pipe.
    tu_mutex_unlock(fd_mutex());
    tu_mutex_unlock(global());

    int k;
    while ((k = poll(&pfd, 1, -1)) < 0 && errno == EINTR)
        ;
    tu_assert(k == 1);

    char x;
    ssize_t s = read(pipe_fd[0], &x, 1);
    tu_assert(s == 1 || (s < 0 && errno == EAGAIN));

    tu_mutex_lock(global());
    tu_mutex_lock(fd_mutex());
}

// Called with lock_fd_mutex held.
void empty_pipe() {
    char x[16];
    ssize_t s = read(pipe_fd[0], x, sizeof(x));
    tu_assert(s != 0);
    tu_assert(s > 0 || errno == EAGAIN);
}

// Called from the "autospawn" thread.
void *thread_func(void *) {
    prctl(PR_SET_NAME, "autospawn");

    int fd = -1;
    char *lf = tu_runtime_path("autospawn.lock");
    if (!lf)
        tu_log_warn(_("Cannot access autospawn lock."));
    else
        fd = tu_lock_lockfile(lf);  // waits while another process holds it

    tu_mutex_lock(fd_mutex());

    if (helper_abandoned) {
        // Nobody here wants the lock any more: let the other processes have it.
        if (fd >= 0)
            tu_unlock_lockfile(lf, fd);
        helper_abandoned = false;
    } else {
        if (fd >= 0) {
            lock_fd = fd;
            state = STATE_OWNING;
        } else {
            state = STATE_FAILED;
        }
        ping();
    }

    helper_waiting = false;
    tu_mutex_unlock(fd_mutex());

    tu_xfree(lf);
    return nullptr;
}

// Called with both mutexes held, in STATE_IDLE. Makes sure that a helper thread is working for
// the current users. False when no thread can be started.
bool ensure_helper() {
    if (helper_waiting) {
        // Left behind by the previous users and still waiting: it works for us again.
        helper_abandoned = false;
        return true;
    }

    // In STATE_IDLE no helper of the current users has finished yet.
    tu_assert(!helper_joinable);

    // The thread starts with every signal blocked: signals are for the threads that the program
    // set up for them.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    int r = pthread_create(&helper, nullptr, thread_func, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);

    if (r != 0) {
        tu_log_error("pthread_create() failed: %s", tu_cstrerror(r));
        return false;
    }

    helper_joinable = true;
    helper_waiting = true;
    helper_abandoned = false;
    return true;
}

}  // namespace

int tu_autospawn_lock_init(void) {
    int ret = -1;

    tu_mutex_lock(global());

    if (n_ref == 0) {
        tu_mutex_lock(fd_mutex());
        tu_assert(state == STATE_IDLE);
        tu_assert(lock_fd < 0);
        tu_assert(pipe_fd[0] < 0 && pipe_fd[1] < 0);

        if (tu_pipe_cloexec(pipe_fd) >= 0) {
            tu_make_fd_nonblock(pipe_fd[0]);
            tu_make_fd_nonblock(pipe_fd[1]);
        }
        tu_mutex_unlock(fd_mutex());
    }

    if (pipe_fd[0] >= 0) {
        n_ref++;
        ret = pipe_fd[0];
    }

    tu_mutex_unlock(global());
    return ret;
}

int tu_autospawn_lock_acquire(bool block) {
    int ret;

    tu_mutex_lock(global());
    tu_assert(n_ref >= 1);

    tu_mutex_lock(fd_mutex());

    for (;;) {
        empty_pipe();

        // A helper that has stored its result only has to return: join it now rather than at
        // the last done, so that no finished thread lingers (across a fork() of the daemon, for
        // one).
        if (helper_joinable && !helper_waiting) {
            tu_assert_se(pthread_join(helper, nullptr) == 0);
            helper_joinable = false;
        }

        if (state == STATE_OWNING) {
            state = STATE_TAKEN;
            ret = 1;
            break;
        }

        if (state == STATE_FAILED) {
            ret = -1;
            break;
        }

        if (state == STATE_IDLE && !ensure_helper()) {
            ret = -1;
            break;
        }

        if (!block) {
            ret = 0;
            break;
        }

        wait_for_ping();
    }

    tu_mutex_unlock(fd_mutex());
    tu_mutex_unlock(global());

    return ret;
}

void tu_autospawn_lock_release(void) {
    tu_mutex_lock(global());
    tu_assert(n_ref >= 1);

    tu_mutex_lock(fd_mutex());
    tu_assert(state == STATE_TAKEN);
    state = STATE_OWNING;
    ping();
    tu_mutex_unlock(fd_mutex());

    tu_mutex_unlock(global());
}

void tu_autospawn_lock_done(bool after_fork) {
    tu_mutex_lock(global());
    tu_assert(n_ref >= 1);

    if (--n_ref > 0) {
        tu_mutex_unlock(global());
        return;
    }

    bool join = false;

    tu_mutex_lock(fd_mutex());

    if (after_fork) {
        // Threads do not survive fork(): a helper of the parent does not exist here, and nothing
        // of it can be joined or detached.
        helper_joinable = false;
        helper_waiting = false;
        helper_abandoned = false;
    } else if (helper_waiting) {
        helper_abandoned = true;
        if (helper_joinable) {
            pthread_detach(helper);
            helper_joinable = false;
        }
    } else if (helper_joinable) {
        // It has stored its result under lock_fd_mutex; what is left of it does not block.
        join = true;
        helper_joinable = false;
    }

    tu_assert(state != STATE_TAKEN);

    if (state == STATE_OWNING) {
        if (after_fork) {
            // fcntl() locks are not inherited: the lock and the file stay the parent's.
            tu_close(lock_fd);
        } else {
            char *lf = tu_runtime_path("autospawn.lock");
            if (!lf)
                tu_log_warn(_("Cannot access autospawn lock."));
            tu_unlock_lockfile(lf, lock_fd);
            tu_xfree(lf);
        }
    }

    lock_fd = -1;
    state = STATE_IDLE;

    tu_close_pipe(pipe_fd);

    tu_mutex_unlock(fd_mutex());

    if (join)
        tu_assert_se(pthread_join(helper, nullptr) == 0);

    tu_mutex_unlock(global());
}
