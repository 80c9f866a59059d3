#ifndef TU_RUNTIME_FDSEM_H
#define TU_RUNTIME_FDSEM_H

// A binary semaphore that a poll loop can wait on through a descriptor.
//
// Any thread may post; one thread at a time waits on it, either by blocking in tu_fdsem_wait() or
// by polling the descriptor from tu_fdsem_get() between tu_fdsem_before_poll() and
// tu_fdsem_after_poll(). Posts do not accumulate: several posts before a wait satisfy one wait.
// A post costs a system call only while a waiter is registered.

#include <tunra/cdecl.h>
#include <tunra/def.h>

#include "runtime/atomic.h"

// The counters shared by the poster and the waiter; for the shared-memory forms they live in memory
// the caller provides (and may share with another process).
typedef struct tu_fdsem_data {
    tu_atomic_t waiting;   // waiters blocked, or about to block, on the descriptor
    tu_atomic_t signalled; // 1 when posted and not yet consumed
    tu_atomic_t in_pipe;   // wake-ups written to the descriptor and not yet read back
} tu_fdsem_data;

typedef struct tu_fdsem tu_fdsem;

// An eventfd, or a pipe where eventfd is not available; null when neither can be made.
TU_EXPORT tu_fdsem *tu_fdsem_new(void);
// An eventfd with its counters in the caller's memory data (reset to 0). The new descriptor is
// also stored in *event_fd, so it can be handed to the process that opens the other side. Null
// when no eventfd can be made.
TU_EXPORT tu_fdsem *tu_fdsem_new_shm(tu_fdsem_data *data, int *event_fd);
// Wraps an existing eventfd (which it marks close-on-exec and then owns) and existing counters,
// which are left as they are.
TU_EXPORT tu_fdsem *tu_fdsem_open_shm(tu_fdsem_data *data, int event_fd);
// Closes the descriptors and frees the record; the caller's shared counters stay.
TU_EXPORT void tu_fdsem_free(tu_fdsem *f);

TU_EXPORT void tu_fdsem_post(tu_fdsem *f);
// Blocks until posted, then consumes the post.
TU_EXPORT void tu_fdsem_wait(tu_fdsem *f);
// Consumes a post if there is one: 1, else 0. Never blocks.
TU_EXPORT int tu_fdsem_try(tu_fdsem *f);

// The descriptor to poll for input.
TU_EXPORT int tu_fdsem_get(tu_fdsem *f);
// -1 when a post was pending (it is consumed now; do not sleep); 0 when armed: the descriptor
// becomes readable at the next post. Every 0 must be followed by tu_fdsem_after_poll().
TU_EXPORT int tu_fdsem_before_poll(tu_fdsem *f);
// Ends an armed wait: 1 when a post was consumed, else 0.
TU_EXPORT int tu_fdsem_after_poll(tu_fdsem *f);

#endif
