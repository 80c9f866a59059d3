#ifndef TU_RUNTIME_SEMAPHORE_H
#define TU_RUNTIME_SEMAPHORE_H

// Process-private POSIX semaphores.

#include <tunra/cdecl.h>
#include "runtime/atomic.h"

typedef struct tu_semaphore tu_semaphore;

TU_EXPORT tu_semaphore *tu_semaphore_new(unsigned value);
TU_EXPORT void tu_semaphore_free(tu_semaphore *s);
TU_EXPORT void tu_semaphore_post(tu_semaphore *s);
// Waits, retrying after EINTR.
TU_EXPORT void tu_semaphore_wait(tu_semaphore *s);

typedef struct tu_static_semaphore {
    tu_atomic_ptr_t ptr;
} tu_static_semaphore;

#define TU_STATIC_SEMAPHORE_INIT {TU_ATOMIC_PTR_INIT(nullptr)}

TU_EXPORT tu_semaphore *tu_static_semaphore_get(tu_static_semaphore *s, unsigned value);

#endif
