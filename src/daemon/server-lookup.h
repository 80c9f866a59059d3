#ifndef TU_DAEMON_SERVER_LOOKUP_H
#define TU_DAEMON_SERVER_LOOKUP_H

// The server-lookup object on the session bus: "/org/ombrix/server_lookup1" with the read-only
// property Address (interface "org.Ombrix.ServerLookup1") telling session clients where the
// server's D-Bus control interface listens. Main thread only.

#include <tunra/cdecl.h>

#include "core/core.h"

typedef struct tu_dbusobj_server_lookup tu_dbusobj_server_lookup;

// Registers the object on the core's shared session-bus connection. Null, with a message logged,
// when the session bus cannot be reached or the object path cannot be registered.
TU_EXPORT tu_dbusobj_server_lookup *tu_dbusobj_server_lookup_new(tu_core *c);
TU_EXPORT void tu_dbusobj_server_lookup_free(tu_dbusobj_server_lookup *sl);

#endif
