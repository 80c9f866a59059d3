// Named POSIX threads and thread-local slots.

#include "runtime/thread.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/prctl.h>

#include <tunra/xmalloc.h>

#include "runtime/atomic.h"
#include "runtime/macros.h"

struct tu_thread {
    pthread_t id;
    tu_thread_func_t thread_func;  // null for a thread that we did not start
    void *userdata;
    // 2 while the thread function runs, 0 after it returned: tu_thread_new() adds 1 and the
    // thread adds 1 before and takes 2 after the function, in whichever order they get there.
    tu_atomic_t running;
    bool joined;
    char *name;
};

struct tu_tls {
    pthread_key_t key;
};

// Records of threads that we did not start belong to the slot; the others to their creator.
static void thread_free_cb(void *p) {
    tu_thread *t = static_cast<tu_thread *>(p);
    tu_assert(t);

    if (!t->thread_func) {
        tu_xfree(t->name);
        tu_xfree(t);
    }
}

TU_STATIC_TLS_DECLARE(current_thread, thread_free_cb);

static void *internal_thread_func(void *userdata) {
    tu_thread *t = static_cast<tu_thread *>(userdata);
    tu_assert(t);

    if (t->name)
        prctl(PR_SET_NAME, t->name);

    // `id` is written by pthread_create() in the creator; the thread itself leaves it alone so
    // that the two never race on it.
    current_thread_tls_set(t);

    tu_atomic_inc(&t->running);
    t->thread_func(t->userdata);
    tu_atomic_sub(&t->running, 2);

    return nullptr;
}

tu_thread *tu_thread_new(const char *name, tu_thread_func_t thread_func, void *userdata) {
    tu_assert(thread_func);

    tu_thread *t = tu_xnew0(tu_thread, 1);
    t->name = tu_xstrdup(name);
    t->thread_func = thread_func;
    t->userdata = userdata;

    if (pthread_create(&t->id, nullptr, internal_thread_func, t) != 0) {
        tu_xfree(t->name);
        tu_xfree(t);
        return nullptr;
    }

    tu_atomic_inc(&t->running);
    return t;
}

bool tu_thread_is_running(tu_thread *t) {
    tu_assert(t);
    // Only threads that we started have a running state.
    tu_assert(t->thread_func);
    return tu_atomic_load(&t->running) > 0;
}

void tu_thread_free(tu_thread *t) {
    tu_assert(t);

    tu_thread_join(t);
    tu_xfree(t->name);
    tu_xfree(t);
}

int tu_thread_join(tu_thread *t) {
    tu_assert(t);
    tu_assert(t->thread_func);

    if (t->joined)
        return -1;

    t->joined = true;
    return pthread_join(t->id, nullptr);
}

tu_thread *tu_thread_self(void) {
    if (auto *t = static_cast<tu_thread *>(current_thread_tls_get()))
        return t;

    // A thread that we did not start, the main thread for one: make it a record of its own.
    tu_thread *t = tu_xnew0(tu_thread, 1);
    t->id = pthread_self();
    t->joined = true;
    tu_atomic_store(&t->running, 2);

    current_thread_tls_set(t);
    return t;
}

void *tu_thread_get_data(tu_thread *t) {
    tu_assert(t);
    return t->userdata;
}

void tu_thread_set_data(tu_thread *t, void *userdata) {
    tu_assert(t);
    t->userdata = userdata;
}

void tu_thread_set_name(tu_thread *t, const char *name) {
    tu_assert(t);

    tu_xfree(t->name);
    t->name = tu_xstrdup(name);

    prctl(PR_SET_NAME, name);
}

const char *tu_thread_get_name(tu_thread *t) {
    tu_assert(t);

    if (!t->name) {
        t->name = static_cast<char *>(tu_xmalloc0(17));
        if (prctl(PR_GET_NAME, t->name) < 0) {
            tu_xfree(t->name);
            t->name = nullptr;
        }
    }
    return t->name;
}

void tu_thread_yield(void) {
    tu_assert_se(sched_yield() == 0);
}

tu_tls *tu_tls_new(tu_free_cb_t free_cb) {
    tu_tls *t = tu_xnew(tu_tls, 1);

    // Failure is a positive error number, not a negative value.
    if (pthread_key_create(&t->key, free_cb) != 0) {
        tu_xfree(t);
        return nullptr;
    }
    return t;
}

void tu_tls_free(tu_tls *t) {
    tu_assert(t);
    tu_assert_se(pthread_key_delete(t->key) == 0);
    tu_xfree(t);
}

void *tu_tls_get(tu_tls *t) {
    tu_assert(t);
    return pthread_getspecific(t->key);
}

void *tu_tls_set(tu_tls *t, void *userdata) {
    void *r = pthread_getspecific(t->key);
    tu_assert_se(pthread_setspecific(t->key, userdata) == 0);
    return r;
}
