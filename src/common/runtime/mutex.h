#ifndef TU_RUNTIME_MUTEX_H
#define TU_RUNTIME_MUTEX_H

// Checked wrappers of POSIX mutexes and condition variables, and process-wide locks created on
// first use. Every unexpected result of the system is a fatal assertion.

#include <tunra/cdecl.h>
#include "runtime/atomic.h"

typedef struct tu_mutex tu_mutex;
typedef struct tu_cond tu_cond;

// A recursive mutex on request; priority inheritance on request where the system supports it.
TU_EXPORT tu_mutex *tu_mutex_new(bool recursive, bool inherit_priority);
TU_EXPORT void tu_mutex_free(tu_mutex *m);
TU_EXPORT void tu_mutex_lock(tu_mutex *m);
// True when locked now, false when another holder has it.
TU_EXPORT bool tu_mutex_try_lock(tu_mutex *m);
TU_EXPORT void tu_mutex_unlock(tu_mutex *m);

TU_EXPORT tu_cond *tu_cond_new(void);
TU_EXPORT void tu_cond_free(tu_cond *c);
TU_EXPORT void tu_cond_signal(tu_cond *c, bool broadcast);
TU_EXPORT int tu_cond_wait(tu_cond *c, tu_mutex *m);

// A statically declared, zero-initialised slot whose mutex is created on first use.
typedef struct tu_static_mutex {
    tu_atomic_ptr_t ptr;
} tu_static_mutex;

#define TU_STATIC_MUTEX_INIT {TU_ATOMIC_PTR_INIT(nullptr)}

TU_EXPORT tu_mutex *tu_static_mutex_get(tu_static_mutex *m, bool recursive, bool inherit_priority);

#endif
