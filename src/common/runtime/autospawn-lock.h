#ifndef TU_RUNTIME_AUTOSPAWN_LOCK_H
#define TU_RUNTIME_AUTOSPAWN_LOCK_H

// The autospawn lock serialises the starting of a daemon among all processes of a user. The lock
// is an fcntl() lock on "autospawn.lock" in the runtime directory, taken by a helper thread so that
// a main loop can wait for it without blocking: it watches the descriptor from
// tu_autospawn_lock_init() and calls tu_autospawn_lock_acquire(false) again when it is readable.
// Within the process, the lock passes between acquirers with acquire and release. Safe from any
// thread.

#include <tunra/cdecl.h>

// Adds a user of the lock; returns the descriptor to watch for readability, or -1.
TU_EXPORT int tu_autospawn_lock_init(void);
// 1 when the caller now holds the lock, 0 when it is not available yet (only without block), -1
// when it cannot be had. Requires a reference from init.
TU_EXPORT int tu_autospawn_lock_acquire(bool block);
// Hands a held lock back; another acquirer of this process may take it next.
TU_EXPORT void tu_autospawn_lock_release(void);
// Drops a reference. The last one gives up the lock file (in a forked child, after_fork, it only
// closes the inherited descriptor: the lock stays with the parent). It never waits for the lock
// file: a helper thread still waiting for it gives it up by itself when it gets it.
TU_EXPORT void tu_autospawn_lock_done(bool after_fork);

#endif
