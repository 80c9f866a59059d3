#ifndef TUNRA_THREAD_MAINLOOP_H
#define TUNRA_THREAD_MAINLOOP_H

/* A standard main loop run in a thread of its own, so that a program can use the client library
 * without driving a loop itself.
 *
 * The program and the loop thread share one recursive lock. The loop thread holds it all the time
 * except while it waits in poll; the program takes it around every call into the library (on the
 * loop's context, its streams and operations). Callbacks run in the loop thread with the lock
 * held; they wake program threads blocked in tu_threaded_mainloop_wait() with
 * tu_threaded_mainloop_signal(). A signal with wait_for_accept keeps the callback waiting until a
 * woken thread calls tu_threaded_mainloop_accept(), so that the data it signalled about stays
 * valid while the program looks at it.
 *
 * Calling lock, unlock, wait, accept, stop or free from inside a callback (the loop thread while it
 * runs) is a programming error and aborts the process. Every function aborts on a null argument. */

#include <tunra/cdecl.h>
#include <tunra/mainloop-api.h>

TU_C_DECL_BEGIN

typedef struct tu_threaded_mainloop tu_threaded_mainloop;

/* A new loop without a thread; null when the inner loop cannot be made. */
TU_EXPORT tu_threaded_mainloop *tu_threaded_mainloop_new(void);

/* Stops the loop when it runs, then frees it. From the loop thread only once its loop has ended. */
TU_EXPORT void tu_threaded_mainloop_free(tu_threaded_mainloop *m);

/* Starts the loop thread; 0, or -1 when the thread cannot be created. */
TU_EXPORT int tu_threaded_mainloop_start(tu_threaded_mainloop *m);

/* Ends the loop and joins its thread; nothing when there is no running thread. Not with the lock
 * held, and never from the loop thread. */
TU_EXPORT void tu_threaded_mainloop_stop(tu_threaded_mainloop *m);

/* Take and release the loop's lock; the lock is recursive. */
TU_EXPORT void tu_threaded_mainloop_lock(tu_threaded_mainloop *m);
TU_EXPORT void tu_threaded_mainloop_unlock(tu_threaded_mainloop *m);

/* With the lock held (once): waits for one tu_threaded_mainloop_signal(), releasing the lock
 * meanwhile. The wake-up may be spurious: callers re-check their condition in a loop, and test it
 * before waiting, since a signal with nobody waiting is lost. */
TU_EXPORT void tu_threaded_mainloop_wait(tu_threaded_mainloop *m);

/* With the lock held: wakes every thread in tu_threaded_mainloop_wait(). With wait_for_accept,
 * then blocks (releasing the lock) until a woken thread calls tu_threaded_mainloop_accept(). */
TU_EXPORT void tu_threaded_mainloop_signal(tu_threaded_mainloop *m, int wait_for_accept);

/* With the lock held, after a wake-up by a signal with wait_for_accept: lets that signal return. */
TU_EXPORT void tu_threaded_mainloop_accept(tu_threaded_mainloop *m);

/* The value the inner loop was told to quit with. */
TU_EXPORT int tu_threaded_mainloop_get_retval(tu_threaded_mainloop *m);

/* The inner loop's interface, on which contexts and streams are created. */
TU_EXPORT tu_mainloop_api *tu_threaded_mainloop_get_api(tu_threaded_mainloop *m);

/* 1 when the loop thread exists and the caller is that thread, else 0. */
TU_EXPORT int tu_threaded_mainloop_in_thread(tu_threaded_mainloop *m);

/* Names the loop thread (the default is "threaded-ml"): at start, or at once when it runs. */
TU_EXPORT void tu_threaded_mainloop_set_name(tu_threaded_mainloop *m, const char *name);

TU_C_DECL_END

#endif
