#ifndef TU_CLIENT_AUTOSPAWN_H
#define TU_CLIENT_AUTOSPAWN_H

// Starting a per-user daemon on demand when a context finds no server on the local default
// socket. The start is serialised with the other clients of the user and with the daemon's own
// start-up through the autospawn lock.

#include <stdbool.h>
#include <sys/types.h>

#include <tunra/context.h>

#include "transport/client-conf.h"

// Whether a connection attempt may start a daemon: conf allows it ("autospawn"), the caller did
// not pass NOAUTOSPAWN, neither the caller (server) nor the configuration nor TUNRA_SERVER names a
// server, and the user (uid) is not root: a system-wide instance is never started by a client.
TU_EXPORT bool tu_client_autospawn_allowed(const tu_client_conf *conf, const char *server, tu_context_flags_t flags,
                                           uid_t uid);

// Starts conf's daemon binary with its extra arguments and "--start" unless a daemon already
// answers on the local default socket, and waits until the started program has reported its
// start-up. 0 when a daemon should now be reachable; otherwise a negative error code: INVALID
// without a daemon binary, INTERNAL when the lock or the process cannot be had,
// CONNECTIONREFUSED when the daemon reported failure or could not be executed.
//
// It blocks the calling thread: while another process of the user holds the autospawn lock (a
// client deciding to start a daemon, or a daemon starting up) and then while the daemon starts.
TU_EXPORT int tu_client_autospawn(const tu_client_conf *conf);

#endif
