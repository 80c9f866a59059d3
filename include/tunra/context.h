#ifndef TUNRA_CONTEXT_H
#define TUNRA_CONTEXT_H

/* The connection of a client to a server. A context is created on a main loop, connects, passes
 * CONNECTING, AUTHORIZING and SETTING_NAME and reaches READY, where requests may be sent; it ends
 * in FAILED (the reason in tu_context_errno()) or TERMINATED (after tu_context_disconnect()).
 *
 * A context, its operations and its callbacks belong to the thread that runs its main loop. */

#include <stddef.h>
#include <stdint.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>
#include <tunra/mainloop-api.h>
#include <tunra/operation.h>
#include <tunra/proplist.h>
#include <tunra/sample.h>

TU_C_DECL_BEGIN

typedef struct tu_context tu_context;

typedef enum tu_context_state {
    TU_CONTEXT_UNCONNECTED = 0,
    TU_CONTEXT_CONNECTING = 1,
    TU_CONTEXT_AUTHORIZING = 2,
    TU_CONTEXT_SETTING_NAME = 3,
    TU_CONTEXT_READY = 4,
    TU_CONTEXT_FAILED = 5,
    TU_CONTEXT_TERMINATED = 6
} tu_context_state_t;

/* CONNECTING to READY: the connection is alive or being made. */
#define TU_CONTEXT_IS_GOOD(x) ((x) == TU_CONTEXT_CONNECTING || (x) == TU_CONTEXT_AUTHORIZING || \
                               (x) == TU_CONTEXT_SETTING_NAME || (x) == TU_CONTEXT_READY)

typedef enum tu_context_flags {
    TU_CONTEXT_NOFLAGS = 0x0,
    TU_CONTEXT_NOAUTOSPAWN = 0x1, /* never start a daemon */
    TU_CONTEXT_NOFAIL = 0x2       /* keep waiting for a server instead of failing */
} tu_context_flags_t;

/* The protocol version this library speaks. */
#define TU_PROTOCOL_VERSION 26

typedef void (*tu_context_notify_cb_t)(tu_context *c, void *userdata);
typedef void (*tu_context_success_cb_t)(tu_context *c, int success, void *userdata);

/* name becomes "application.name" unless proplist has one; null on failure. */
TU_EXPORT tu_context *tu_context_new(tu_mainloop_api *mainloop, const char *name);
TU_EXPORT tu_context *tu_context_new_with_proplist(tu_mainloop_api *mainloop, const char *name,
                                                   const tu_proplist *proplist);
TU_EXPORT tu_context *tu_context_ref(tu_context *c);
TU_EXPORT void tu_context_unref(tu_context *c);

/* Called at every state change. */
TU_EXPORT void tu_context_set_state_callback(tu_context *c, tu_context_notify_cb_t cb, void *userdata);

/* server: an address string, a blank-separated list of them tried in order, or null for the
 * configured server (TUNRA_SERVER, client.conf) and then the per-user runtime socket "native".
 * api must be null. Negative on an immediate failure (the code in tu_context_errno()); otherwise
 * the outcome arrives through the state callback. */
TU_EXPORT int tu_context_connect(tu_context *c, const char *server, tu_context_flags_t flags,
                                 const void *api);
/* Closes the connection; the context ends in TERMINATED. */
TU_EXPORT void tu_context_disconnect(tu_context *c);

TU_EXPORT tu_context_state_t tu_context_get_state(const tu_context *c);
/* The last error code (tu_error_code_t). */
TU_EXPORT int tu_context_errno(const tu_context *c);

/* An operation that calls cb once every request sent so far is answered; null when nothing is
 * pending (callers then disconnect at once). */
TU_EXPORT tu_operation *tu_context_drain(tu_context *c, tu_context_notify_cb_t cb, void *userdata);
/* Asks the daemon to exit. */
TU_EXPORT tu_operation *tu_context_exit_daemon(tu_context *c, tu_context_success_cb_t cb, void *userdata);

/* 1 when the server runs on this machine, 0 when not, negative (BADSTATE) before the connection. */
TU_EXPORT int tu_context_is_local(const tu_context *c);
/* The server string connected to; null before. */
TU_EXPORT const char *tu_context_get_server(const tu_context *c);
TU_EXPORT uint32_t tu_context_get_protocol_version(const tu_context *c);
/* The server's protocol version; all ones before authentication. */
TU_EXPORT uint32_t tu_context_get_server_protocol_version(const tu_context *c);
/* This client's index on the server; all ones before READY. */
TU_EXPORT uint32_t tu_context_get_index(const tu_context *c);
/* The size of the blocks audio is best written in; ss may be null. */
TU_EXPORT size_t tu_context_get_tile_size(const tu_context *c, const tu_sample_spec *ss);

/* A time event on the context's main loop at an absolute monotonic time, or null. */
TU_EXPORT tu_time_event *tu_context_rttime_new(const tu_context *c, tu_usec_t usec,
                                               tu_time_event_cb_t cb, void *userdata);
TU_EXPORT void tu_context_rttime_restart(const tu_context *c, tu_time_event *e, tu_usec_t usec);

TU_EXPORT const char *tu_get_library_version(void);

TU_C_DECL_END

#endif
