// One-time initialisation.
//
// The control's own fields say whether the work is done (`done`) and whether a caller is running
// it right now (`ref` is 1 from the winner's begin to its end). Those two are changed only under
// one process-wide lock, and callers that lose the race wait on one process-wide condition until
// `done` is set. Nothing per control is ever allocated or freed, so no waiter can touch freed
// memory and no late caller can start the work a second time: once `done` is set it stays set,
// and a caller that finds the work in progress never installs anything of its own.
//
// The lock is held only to change the state, never while the initialisation runs, so an
// initialisation may itself use other one-time controls.

#include "runtime/once.h"

#include <pthread.h>

#include "runtime/macros.h"

static pthread_mutex_t once_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t once_cond = PTHREAD_COND_INITIALIZER;

bool tu_once_begin(tu_once *control) {
    tu_assert(control);

    if (tu_atomic_load(&control->done))
        return false;

    tu_assert_se(pthread_mutex_lock(&once_lock) == 0);
    while (!tu_atomic_load(&control->done) && tu_atomic_load(&control->ref) > 0)
        tu_assert_se(pthread_cond_wait(&once_cond, &once_lock) == 0);

    bool winner = !tu_atomic_load(&control->done);
    if (winner)
        tu_atomic_store(&control->ref, 1);
    tu_assert_se(pthread_mutex_unlock(&once_lock) == 0);

    return winner;
}

void tu_once_end(tu_once *control) {
    tu_assert(control);

    tu_assert_se(pthread_mutex_lock(&once_lock) == 0);
    tu_assert(tu_atomic_load(&control->ref) == 1);
    tu_atomic_store(&control->done, 1);
    tu_atomic_store(&control->ref, 0);
    tu_assert_se(pthread_cond_broadcast(&once_cond) == 0);
    tu_assert_se(pthread_mutex_unlock(&once_lock) == 0);
}

void tu_run_once(tu_once *control, tu_once_func_t func) {
    tu_assert(control);
    tu_assert(func);

    if (tu_once_begin(control)) {
        func();
        tu_once_end(control);
    }
}
