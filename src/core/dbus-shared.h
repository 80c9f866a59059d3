#ifndef TU_CORE_DBUS_SHARED_H
#define TU_CORE_DBUS_SHARED_H

// The core's connections to the message buses: at most one per bus (session, system, starter),
// opened on first use, driven by the core's main loop on the monotonic clock, reference-counted
// and found by every module through the core's shared-object map under "dbus-connection-session",
// "dbus-connection-system" and "dbus-connection-starter".
//
// Main thread only.

#include <dbus/dbus.h>

#include <tunra/cdecl.h>

#include "core/core.h"

typedef struct tu_dbus_connection tu_dbus_connection;

// A new reference to the core's connection to the bus of type (DBUS_BUS_SESSION, DBUS_BUS_SYSTEM
// or DBUS_BUS_STARTER; anything else aborts), opened when there is none. Null with error set when
// the bus cannot be reached; nothing is registered then.
TU_EXPORT tu_dbus_connection *tu_dbus_bus_get(tu_core *c, DBusBusType type, DBusError *error);

TU_EXPORT tu_dbus_connection *tu_dbus_connection_ref(tu_dbus_connection *c);
// Dropping the last reference closes the connection and removes it from the shared-object map,
// so the next tu_dbus_bus_get() of that bus opens a new one.
TU_EXPORT void tu_dbus_connection_unref(tu_dbus_connection *c);
TU_EXPORT DBusConnection *tu_dbus_connection_get(tu_dbus_connection *c);

#endif
