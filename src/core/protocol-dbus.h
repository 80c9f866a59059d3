#ifndef TU_CORE_PROTOCOL_DBUS_H
#define TU_CORE_PROTOCOL_DBUS_H

// The registry of the server's D-Bus objects. Modules describe an interface with static tables and
// add it on an object path; the registry copies the tables, registers every object path on every
// client connection, dispatches incoming method calls (with the standard Introspectable and
// Properties interfaces) to the handlers or answers them with an error, builds the introspection
// XML, and sends signals only to the connections that asked for them. It also keeps the names of
// the registered protocol extensions.
//
// One registry per core, shared under "dbus-protocol". Main thread only.
//
// A method call reaches its handler only when its arguments have the types the method's "in"
// arguments declare; a property setter only when the value has the property's type. Handlers may
// therefore read their arguments without checking the signature again.

#include <dbus/dbus.h>

#include <tunra/cdecl.h>

#include "core/client.h"
#include "core/core.h"
#include "runtime/hook-list.h"

typedef struct tu_dbus_protocol tu_dbus_protocol;

// The handlers answer the call themselves (see dbus-util.h). userdata is the one given when the
// interface was added.
typedef void (*tu_dbus_receive_cb_t)(DBusConnection *conn, DBusMessage *msg, void *userdata);
// iter points into the value's variant.
typedef void (*tu_dbus_set_property_cb_t)(DBusConnection *conn, DBusMessage *msg, DBusMessageIter *iter,
                                          void *userdata);

typedef struct tu_dbus_arg_info {
    const char *name;
    const char *type;       // D-Bus signature
    const char *direction;  // "in" or "out" for method arguments; null for signal arguments
} tu_dbus_arg_info;

typedef struct tu_dbus_method_handler {
    const char *method_name;
    const tu_dbus_arg_info *arguments;
    unsigned n_arguments;
    tu_dbus_receive_cb_t receive_cb;
} tu_dbus_method_handler;

typedef struct tu_dbus_property_handler {
    const char *property_name;
    const char *type;
    tu_dbus_receive_cb_t get_cb;       // null: not readable
    tu_dbus_set_property_cb_t set_cb;  // null: not writable
} tu_dbus_property_handler;

typedef struct tu_dbus_signal_info {
    const char *name;
    const tu_dbus_arg_info *arguments;
    unsigned n_arguments;
} tu_dbus_signal_info;

typedef struct tu_dbus_interface_info {
    const char *name;
    const tu_dbus_method_handler *method_handlers;
    unsigned n_method_handlers;
    const tu_dbus_property_handler *property_handlers;
    unsigned n_property_handlers;
    tu_dbus_receive_cb_t get_all_properties_cb;  // required when there are properties
    const tu_dbus_signal_info *signals;
    unsigned n_signals;
} tu_dbus_interface_info;

typedef enum tu_dbus_protocol_hook {
    TU_DBUS_PROTOCOL_HOOK_EXTENSION_REGISTERED = 0,    // call data: the extension name
    TU_DBUS_PROTOCOL_HOOK_EXTENSION_UNREGISTERED = 1,  // likewise
    TU_DBUS_PROTOCOL_HOOK_MAX = 2,
} tu_dbus_protocol_hook_t;

// A new reference to the core's registry, made on first use. The last unref requires that every
// object, connection and extension is gone.
TU_EXPORT tu_dbus_protocol *tu_dbus_protocol_get(tu_core *c);
TU_EXPORT tu_dbus_protocol *tu_dbus_protocol_ref(tu_dbus_protocol *p);
TU_EXPORT void tu_dbus_protocol_unref(tu_dbus_protocol *p);

// Copies info (the tables may be static). 0, or -1 when the object already has an interface of
// that name. The object's path is registered on every connection when this is its first interface.
TU_EXPORT int tu_dbus_protocol_add_interface(tu_dbus_protocol *p, const char *path,
                                             const tu_dbus_interface_info *info, void *userdata);
// 0, or -1 when the path or the interface is unknown. The last interface takes the object along.
TU_EXPORT int tu_dbus_protocol_remove_interface(tu_dbus_protocol *p, const char *path, const char *interface);

// 0, or -1 when already registered. Every object path is registered on conn.
TU_EXPORT int tu_dbus_protocol_register_connection(tu_dbus_protocol *p, DBusConnection *conn, tu_client *client);
// 0, or -1 when not registered.
TU_EXPORT int tu_dbus_protocol_unregister_connection(tu_dbus_protocol *p, DBusConnection *conn);
TU_EXPORT tu_client *tu_dbus_protocol_get_client(tu_dbus_protocol *p, DBusConnection *conn);

// conn must be registered. With a signal name ("interface.member") the connection listens for that
// signal on the n paths (on every path when n is 0), replacing what it listened for before on that
// signal, and stops listening for all signals. Without a name it listens for all signals on the n
// paths (every path when n is 0) and its per-signal entries are dropped.
TU_EXPORT void tu_dbus_protocol_add_signal_listener(tu_dbus_protocol *p, DBusConnection *conn, const char *signal,
                                                    char **objects, unsigned n_objects);
// With a name drops that signal's entry; without one stops listening for anything.
TU_EXPORT void tu_dbus_protocol_remove_signal_listener(tu_dbus_protocol *p, DBusConnection *conn,
                                                       const char *signal);
// Sends a copy of signal (which needs path, interface and member) to every connection that listens
// for it; the caller keeps its message.
TU_EXPORT void tu_dbus_protocol_send_signal(tu_dbus_protocol *p, DBusMessage *signal);

// 0, or -1 when already registered; fires TU_DBUS_PROTOCOL_HOOK_EXTENSION_REGISTERED.
TU_EXPORT int tu_dbus_protocol_register_extension(tu_dbus_protocol *p, const char *name);
// 0, or -1 when unknown; fires TU_DBUS_PROTOCOL_HOOK_EXTENSION_UNREGISTERED.
TU_EXPORT int tu_dbus_protocol_unregister_extension(tu_dbus_protocol *p, const char *name);
// A new array of the n names in registration order (null when there are none). The caller frees
// the array with tu_xfree(), not the names.
TU_EXPORT const char **tu_dbus_protocol_get_extensions(tu_dbus_protocol *p, unsigned *n);
TU_EXPORT tu_hook_slot *tu_dbus_protocol_hook_connect(tu_dbus_protocol *p, tu_dbus_protocol_hook_t hook,
                                                      tu_hook_priority_t prio, tu_hook_cb_t cb, void *data);

// The D-Bus address of the control interface for a server type, as a new string: the escaped
// "unix:path=<runtime directory>/dbus-socket" for a user server, the escaped system socket path for
// a system server, "" for none; null when the runtime directory cannot be had. TU_SERVER_TYPE_UNSET
// aborts.
TU_EXPORT char *tu_get_dbus_address_from_server_type(tu_server_type_t server_type);

#endif
