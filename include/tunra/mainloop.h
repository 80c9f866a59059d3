#ifndef TUNRA_MAINLOOP_H
#define TUNRA_MAINLOOP_H

/* Our main loop: a poll(2)-based implementation of tu_mainloop_api.
 *
 * One iteration is three steps, which a caller may also drive one by one (the threaded main loop
 * releases its lock around the poll step through a poll function of its own):
 *   tu_mainloop_prepare()  frees events freed since the last iteration, rebuilds the poll array
 *                          when the set of descriptor watches changed, computes the time-out;
 *   tu_mainloop_poll()     waits in the poll function;
 *   tu_mainloop_dispatch() runs the callbacks: descriptor watches with pending events, timers
 *                          whose due time has passed, then the enabled deferred events in the
 *                          order they were created.
 * Each step returns -2 once the loop was asked to quit, -1 on failure.
 *
 * A watch with TU_IO_EVENT_NULL is left out of the poll entirely (no hang-up or error reports
 * either). A descriptor closed while still watched is reported as TU_IO_EVENT_ERROR, so that its
 * owner hears of it instead of the loop spinning on it.
 *
 * Everything runs in the thread that drives the loop, except tu_mainloop_quit() and
 * tu_mainloop_wakeup(), which any thread may call at any time: they wake a blocked poll. A caller
 * that changes events from another thread while the loop polls (holding a lock the poll function
 * released) needs nothing more: such changes wake the poll themselves. */

#include <poll.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>
#include <tunra/mainloop-api.h>

TU_C_DECL_BEGIN

typedef struct tu_mainloop tu_mainloop;

/* Replaces poll(2): the poll array, its length and the time-out in milliseconds (-1 waits without
 * limit). Returns what poll(2) returns. */
typedef int (*tu_poll_func)(struct pollfd *ufds, unsigned long nfds, int timeout, void *userdata);

/* A new loop; null when its wake-up descriptor cannot be made. */
TU_EXPORT tu_mainloop *tu_mainloop_new(void);

/* Frees the loop, running the destroy callbacks of the events still alive. Not while it runs. */
TU_EXPORT void tu_mainloop_free(tu_mainloop *m);

/* The first step of an iteration; timeout in milliseconds bounds the poll (-1: no bound). */
TU_EXPORT int tu_mainloop_prepare(tu_mainloop *m, int timeout);
/* The poll step: the number of descriptors with events, or -2 / -1. */
TU_EXPORT int tu_mainloop_poll(tu_mainloop *m);
/* The dispatch step: the number of callbacks run, or -2 / -1. */
TU_EXPORT int tu_mainloop_dispatch(tu_mainloop *m);

/* The retval passed to quit. */
TU_EXPORT int tu_mainloop_get_retval(const tu_mainloop *m);

/* One whole iteration; block 0 does not wait. Returns the number of callbacks run, or -2 after a
 * quit (storing the quit value in *retval when retval is given), or -1 on failure. */
TU_EXPORT int tu_mainloop_iterate(tu_mainloop *m, int block, int *retval);

/* Iterates until quit: 0 after a quit, with the quit value in *retval when given; -1 on failure. */
TU_EXPORT int tu_mainloop_run(tu_mainloop *m, int *retval);

/* The interface record that components receive; it lives as long as the loop. */
TU_EXPORT tu_mainloop_api *tu_mainloop_get_api(tu_mainloop *m);

/* Asks the loop to stop; safe from any thread. The current iteration runs no further callbacks. */
TU_EXPORT void tu_mainloop_quit(tu_mainloop *m, int retval);

/* Interrupts a blocked poll; safe from any thread. */
TU_EXPORT void tu_mainloop_wakeup(tu_mainloop *m);

/* Uses poll_func instead of poll(2); null restores poll(2). */
TU_EXPORT void tu_mainloop_set_poll_func(tu_mainloop *m, tu_poll_func poll_func, void *userdata);

TU_C_DECL_END

#endif
