// Checked process-private POSIX semaphores.

#include "runtime/semaphore.h"

#include <errno.h>
#include <semaphore.h>

#include <tunra/xmalloc.h>

#include "runtime/macros.h"

struct tu_semaphore {
    sem_t sem;
};

tu_semaphore *tu_semaphore_new(unsigned value) {
    tu_semaphore *s = tu_xnew(tu_semaphore, 1);
    tu_assert_se(sem_init(&s->sem, 0, value) == 0);
    return s;
}

void tu_semaphore_free(tu_semaphore *s) {
    tu_assert(s);
    tu_assert_se(sem_destroy(&s->sem) == 0);
    tu_xfree(s);
}

void tu_semaphore_post(tu_semaphore *s) {
    tu_assert(s);
    tu_assert_se(sem_post(&s->sem) == 0);
}

void tu_semaphore_wait(tu_semaphore *s) {
    int ret;
    tu_assert(s);

    do {
        ret = sem_wait(&s->sem);
    } while (ret < 0 && errno == EINTR);

    tu_assert(ret == 0);
}

tu_semaphore *tu_static_semaphore_get(tu_static_semaphore *s, unsigned value) {
    tu_assert(s);

    if (auto *m = static_cast<tu_semaphore *>(tu_atomic_ptr_load(&s->ptr)))
        return m;

    tu_semaphore *m = tu_semaphore_new(value);
    if (tu_atomic_ptr_cmpxchg(&s->ptr, nullptr, m))
        return m;

    tu_semaphore_free(m);
    m = static_cast<tu_semaphore *>(tu_atomic_ptr_load(&s->ptr));
    tu_assert(m);
    return m;
}
