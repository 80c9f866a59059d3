// Checked POSIX mutexes and condition variables.

#include "runtime/mutex.h"

#include <errno.h>
#include <pthread.h>

#include <tunra/xmalloc.h>

#include "runtime/macros.h"

struct tu_mutex {
    pthread_mutex_t mutex;
};

struct tu_cond {
    pthread_cond_t cond;
};

// The mutex is made without inheritance if the system refuses it, and the caller is not told; the
// recursive setting is never dropped.
tu_mutex *tu_mutex_new(bool recursive, bool inherit_priority) {
    pthread_mutexattr_t attr;
    int r;

    tu_assert_se(pthread_mutexattr_init(&attr) == 0);

    if (recursive)
        tu_assert_se(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0);

    if (inherit_priority) {
        r = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
        // ENOTSUP leaves attr at its default protocol, so the init below still works.
        tu_assert(r == 0 || r == ENOTSUP);
    }

    tu_mutex *m = tu_xnew(tu_mutex, 1);

    if ((r = pthread_mutex_init(&m->mutex, &attr))) {
        // Some systems refuse priority inheritance only when the mutex is made.
        tu_assert(r == ENOTSUP && inherit_priority);
        // attr keeps its recursive type, so the second try gives up inheritance alone.
        tu_assert_se(pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_NONE) == 0);
        tu_assert_se(pthread_mutex_init(&m->mutex, &attr) == 0);
    }

    tu_assert_se(pthread_mutexattr_destroy(&attr) == 0);
    return m;
}

void tu_mutex_free(tu_mutex *m) {
    tu_assert(m);
    tu_assert_se(pthread_mutex_destroy(&m->mutex) == 0);
    tu_xfree(m);
}

void tu_mutex_lock(tu_mutex *m) {
    tu_assert(m);
    tu_assert_se(pthread_mutex_lock(&m->mutex) == 0);
}

// When the owner of a recursive mutex calls this, it succeeds again and owes one more unlock.
bool tu_mutex_try_lock(tu_mutex *m) {
    tu_assert(m);

    int r = pthread_mutex_trylock(&m->mutex);
    if (r == 0)
        return true;
    tu_assert(r == EBUSY);
    return false;
}

void tu_mutex_unlock(tu_mutex *m) {
    tu_assert(m);
    tu_assert_se(pthread_mutex_unlock(&m->mutex) == 0);
}

tu_cond *tu_cond_new(void) {
    tu_cond *c = tu_xnew(tu_cond, 1);
    tu_assert_se(pthread_cond_init(&c->cond, nullptr) == 0);
    return c;
}

void tu_cond_free(tu_cond *c) {
    tu_assert(c);
    tu_assert_se(pthread_cond_destroy(&c->cond) == 0);
    tu_xfree(c);
}

void tu_cond_signal(tu_cond *c, bool broadcast) {
    tu_assert(c);
    if (broadcast)
        tu_assert_se(pthread_cond_broadcast(&c->cond) == 0);
    else
        tu_assert_se(pthread_cond_signal(&c->cond) == 0);
}

// The caller must hold m, which is released during the wait and held again on return. Wakeups can
// be spurious, so test the awaited condition in a loop. The result goes to the caller unasserted.
int tu_cond_wait(tu_cond *c, tu_mutex *m) {
    tu_assert(c);
    tu_assert(m);
    return pthread_cond_wait(&c->cond, &m->mutex);
}

// The flags count only in the call whose mutex gets installed; other callers receive that mutex
// whatever they pass.
tu_mutex *tu_static_mutex_get(tu_static_mutex *s, bool recursive, bool inherit_priority) {
    tu_assert(s);

    if (auto *m = static_cast<tu_mutex *>(tu_atomic_ptr_load(&s->ptr)))
        return m;

    tu_mutex *m = tu_mutex_new(recursive, inherit_priority);
    // Two threads may both see null and each make a mutex; the exchange lets one into the slot, so
    // both return the same one.
    if (tu_atomic_ptr_cmpxchg(&s->ptr, nullptr, m))
        return m;

    // Another thread was quicker: use its mutex.
    tu_mutex_free(m);
    m = static_cast<tu_mutex *>(tu_atomic_ptr_load(&s->ptr));
    tu_assert(m);
    return m;
}
