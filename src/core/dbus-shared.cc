/*
 * Hands out one reference-counted D-Bus connection per bus type and core, so that callers asking
 * for the same bus share it. A lookup in the core's shared map comes first; only a miss opens a
 * connection and registers it there. The map entry holds no reference of its own, so the last
 * unref closes the connection and removes the entry.
 */
#include "core/dbus-shared.h"

#include <tunra/xmalloc.h>

#include "core/dbus-util.h"
#include "core/shared.h"
#include "runtime/atomic.h"
#include "runtime/macros.h"

struct tu_dbus_connection {
    tu_atomic_t _ref;
    tu_dbus_wrap_connection *connection;  // owned
    // No reference is taken, yet the last unref still uses it, so the core must outlive this
    // object.
    tu_core *core;
    const char *property_name;  // the shared-object name it is registered under (static)
};

namespace {

// Indexed by libdbus's bus numbering: session 0, system 1, starter 2.
constexpr const char *prop_name[] = {
    "dbus-connection-session",
    "dbus-connection-system",
    "dbus-connection-starter",
};

const char *property_name(DBusBusType type) {
    switch (type) {
        case DBUS_BUS_SESSION:
        case DBUS_BUS_SYSTEM:
        case DBUS_BUS_STARTER:
            return prop_name[type];
    }
    tu_assert_not_reached();
}

} // namespace

tu_dbus_connection *tu_dbus_bus_get(tu_core *c, DBusBusType type, DBusError *error) {
    tu_assert(c);
    const char *name = property_name(type);

    if (tu_dbus_connection *conn = static_cast<tu_dbus_connection *>(tu_shared_get(c, name)))
        return tu_dbus_connection_ref(conn);

    // A failure leaves nothing registered, so a later call tries afresh.
    tu_dbus_wrap_connection *w = tu_dbus_wrap_connection_new(c->mainloop, true, type, error);
    if (!w)
        return nullptr;

    tu_dbus_connection *conn = tu_xnew(tu_dbus_connection, 1);
    // This single reference belongs to the caller.
    tu_atomic_store(&conn->_ref, 1);
    conn->connection = w;
    conn->core = c;
    conn->property_name = name;

    tu_assert_se(tu_shared_set(c, name, conn) >= 0);
    return conn;
}

tu_dbus_connection *tu_dbus_connection_ref(tu_dbus_connection *c) {
    tu_assert(c);
    tu_assert(tu_atomic_load(&c->_ref) > 0);

    tu_atomic_inc(&c->_ref);
    return c;
}

void tu_dbus_connection_unref(tu_dbus_connection *c) {
    tu_assert(c);
    tu_assert(tu_atomic_load(&c->_ref) > 0);

    // The comparison takes the count from before the decrement: 2 means one user remains, 1 means
    // this was the last.
    if (tu_atomic_dec(&c->_ref) > 1)
        return;

    tu_dbus_wrap_connection_free(c->connection);
    tu_assert_se(tu_shared_remove(c->core, c->property_name) >= 0);
    tu_xfree(c);
}

// The result is borrowed: no reference is added, so the caller must keep its own while using it.
DBusConnection *tu_dbus_connection_get(tu_dbus_connection *c) {
    tu_assert(c);
    tu_assert(tu_atomic_load(&c->_ref) > 0);
    tu_assert(c->connection);

    return tu_dbus_wrap_connection_get(c->connection);
}
