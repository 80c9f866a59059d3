#ifndef TUNRA_MAINLOOP_SIGNAL_H
#define TUNRA_MAINLOOP_SIGNAL_H

/* UNIX signals delivered as ordinary main-loop events. The handler only writes the signal number
 * into a pipe; the loop reads it back and runs the signal's callback in the loop's thread, where
 * everything else runs. The state is process-wide: one loop per process handles signals. */

#include <tunra/cdecl.h>
#include <tunra/def.h>
#include <tunra/mainloop-api.h>

TU_C_DECL_BEGIN

typedef struct tu_signal_event tu_signal_event;

typedef void (*tu_signal_cb_t)(tu_mainloop_api *api, tu_signal_event *e, int sig, void *userdata);
typedef void (*tu_signal_destroy_cb_t)(tu_mainloop_api *api, tu_signal_event *e, void *userdata);

/* Creates the signal pipe and watches it through api. 0, or -1 when the pipe cannot be made.
 * Calling it again before tu_signal_done() is a fatal error. */
TU_EXPORT int tu_signal_init(tu_mainloop_api *api);

/* Frees every signal event, stops watching the pipe and closes it; tu_signal_init() may follow. */
TU_EXPORT void tu_signal_done(void);

/* Handles sig (above 0) through the loop: callback is required. Null when sig already has an
 * event or its handler cannot be installed. */
TU_EXPORT tu_signal_event *tu_signal_new(int sig, tu_signal_cb_t callback, void *userdata);

/* Restores the disposition sig had before tu_signal_new(), runs the destroy callback, frees e. */
TU_EXPORT void tu_signal_free(tu_signal_event *e);

TU_EXPORT void tu_signal_set_destroy(tu_signal_event *e, tu_signal_destroy_cb_t callback);

TU_C_DECL_END

#endif
