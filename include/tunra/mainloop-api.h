#ifndef TUNRA_MAINLOOP_API_H
#define TUNRA_MAINLOOP_API_H

/* The abstract event-loop interface. Every component that needs descriptor watches, timers or
 * deferred work receives a tu_mainloop_api and uses only its function table; the loop behind it
 * (ours in tunra/mainloop.h, or any other that fills the table) stays hidden.
 *
 * All callbacks run from the loop, in the loop's thread. Every event may be freed from inside any
 * callback, its own included; a freed event's callback is not called again. */

#include <sys/time.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>

TU_C_DECL_BEGIN

typedef struct tu_mainloop_api tu_mainloop_api;

/* What a descriptor watch waits for, and what it found pending. */
typedef enum tu_io_event_flags {
    TU_IO_EVENT_NULL = 0,   /* nothing: a watch with this set is paused */
    TU_IO_EVENT_INPUT = 1,  /* readable */
    TU_IO_EVENT_OUTPUT = 2, /* writable */
    TU_IO_EVENT_HANGUP = 4, /* the peer hung up (reported whenever the watch is active) */
    TU_IO_EVENT_ERROR = 8   /* an error is pending on the descriptor (likewise) */
} tu_io_event_flags_t;

/* Opaque records of the implementation. */
typedef struct tu_io_event tu_io_event;
typedef struct tu_time_event tu_time_event;
typedef struct tu_defer_event tu_defer_event;

/* A watched descriptor has one of the events pending. A readable pipe whose write end is still
 * open is reported as exactly TU_IO_EVENT_INPUT. */
typedef void (*tu_io_event_cb_t)(tu_mainloop_api *ea, tu_io_event *e, int fd, tu_io_event_flags_t events,
                                 void *userdata);
typedef void (*tu_io_event_destroy_cb_t)(tu_mainloop_api *a, tu_io_event *e, void *userdata);

/* A timer's due time has passed. tv is the due time without the monotonic flag, in the clock the
 * timer was set in, so that tu_timeval_load(tv) plus an interval gives the next due time. */
typedef void (*tu_time_event_cb_t)(tu_mainloop_api *a, tu_time_event *e, const struct timeval *tv,
                                   void *userdata);
typedef void (*tu_time_event_destroy_cb_t)(tu_mainloop_api *a, tu_time_event *e, void *userdata);

typedef void (*tu_defer_event_cb_t)(tu_mainloop_api *a, tu_defer_event *e, void *userdata);
typedef void (*tu_defer_event_destroy_cb_t)(tu_mainloop_api *a, tu_defer_event *e, void *userdata);

struct tu_mainloop_api {
    /* The implementation's own; callers never touch it. */
    void *userdata;

    /* Watches fd for events; never fails for a valid descriptor. */
    tu_io_event *(*io_new)(tu_mainloop_api *a, int fd, tu_io_event_flags_t events, tu_io_event_cb_t cb,
                           void *userdata);
    /* Replaces the watched set; TU_IO_EVENT_NULL pauses the watch. */
    void (*io_enable)(tu_io_event *e, tu_io_event_flags_t events);
    /* Ends the watch, runs the destroy callback if set, frees the event. */
    void (*io_free)(tu_io_event *e);
    void (*io_set_destroy)(tu_io_event *e, tu_io_event_destroy_cb_t cb);

    /* A timer due at tv: monotonic time when tv carries the monotonic flag (tu_timeval_rtstore),
     * wall-clock time otherwise; a null tv makes a disarmed timer. A timer fires once per arming
     * and then stays disarmed until restarted. */
    tu_time_event *(*time_new)(tu_mainloop_api *a, const struct timeval *tv, tu_time_event_cb_t cb,
                               void *userdata);
    /* Re-arms with a new due time (same rules); null disarms. Allowed from the timer's own callback. */
    void (*time_restart)(tu_time_event *e, const struct timeval *tv);
    void (*time_free)(tu_time_event *e);
    void (*time_set_destroy)(tu_time_event *e, tu_time_event_destroy_cb_t cb);

    /* Deferred work, enabled from the start: while enabled, its callback runs once in every
     * iteration of the loop, after the current callback has returned. */
    tu_defer_event *(*defer_new)(tu_mainloop_api *a, tu_defer_event_cb_t cb, void *userdata);
    /* Non-zero enables, 0 disables. */
    void (*defer_enable)(tu_defer_event *e, int b);
    void (*defer_free)(tu_defer_event *e);
    void (*defer_set_destroy)(tu_defer_event *e, tu_defer_event_destroy_cb_t cb);

    /* Ends the running loop, which then returns retval. */
    void (*quit)(tu_mainloop_api *a, int retval);
};

/* Runs callback(m, userdata) exactly once, from the loop, in its next iteration. */
TU_EXPORT void tu_mainloop_api_once(tu_mainloop_api *m, void (*callback)(tu_mainloop_api *m, void *userdata),
                                    void *userdata);

TU_C_DECL_END

#endif
