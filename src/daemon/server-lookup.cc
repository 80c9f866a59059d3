// The server-lookup object.

#include "daemon/server-lookup.h"

#include <memory>

#include <dbus/dbus.h>

#include <tunra/xmalloc.h>

#include "core/dbus-shared.h"
#include "core/dbus-util.h"
#include "core/protocol-dbus.h"
#include "runtime/macros.h"
#include "transport/client-conf.h"

// Publishes one read-only property, Address, at a fixed object path on the session bus, and
// answers Introspect, Get, Set and GetAll for it directly with libdbus. Construction takes a
// connection and registers the path with the object as user data; libdbus then passes incoming
// messages to message_cb, which picks the handler. The address is worked out anew for each
// request, so nothing is cached between calls. The object starts zeroed, and conn and
// path_registered record how far construction got, which lets the free function also clean up
// after a failed construction.
struct tu_dbusobj_server_lookup {
    tu_core *core;
    tu_dbus_connection *conn;
    // True only between a successful registration and unregister_cb, so the free function does not
    // unregister a path that libdbus has already let go.
    bool path_registered;
};

namespace {

constexpr char OBJECT_PATH[] = "/org/ombrix/server_lookup1";
constexpr char INTERFACE[] = "org.Ombrix.ServerLookup1";

// Written by hand and sent as is: the interface name repeats INTERFACE, and a change to the
// properties that message_cb answers must be made here too.
constexpr char INTROSPECTION[] =
    DBUS_INTROSPECT_1_0_XML_DOCTYPE_DECL_NODE
    "<node>\n"
    " <interface name=\"org.Ombrix.ServerLookup1\">\n"
    "  <property name=\"Address\" type=\"s\" access=\"read\"/>\n"
    " </interface>\n"
    " <interface name=\"" DBUS_INTERFACE_INTROSPECTABLE "\">\n"
    "  <method name=\"Introspect\">\n"
    "   <arg name=\"data\" type=\"s\" direction=\"out\"/>\n"
    "  </method>\n"
    " </interface>\n"
    " <interface name=\"" DBUS_INTERFACE_PROPERTIES "\">\n"
    "  <method name=\"Get\">\n"
    "   <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "   <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "   <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
    "  </method>\n"
    "  <method name=\"Set\">\n"
    "   <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "   <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "   <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
    "  </method>\n"
    "  <method name=\"GetAll\">\n"
    "   <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "   <arg name=\"props\" type=\"a{sv}\" direction=\"out\"/>\n"
    "  </method>\n"
    " </interface>\n"
    "</node>\n";

// Gives up one reference rather than destroying the message, so a reply that libdbus has queued
// lives on after its message_ptr is gone.
struct message_deleter {
    void operator()(DBusMessage *m) const {
        dbus_message_unref(m);
    }
};
using message_ptr = std::unique_ptr<DBusMessage, message_deleter>;

struct client_conf_deleter {
    void operator()(tu_client_conf *c) const {
        tu_client_conf_free(c);
    }
};

// Takes over the reply; a null one counts as out of memory. NEED_MEMORY makes libdbus dispatch the
// same call again later, so it may be returned only while no answer has been sent.
DBusHandlerResult send_reply(DBusConnection *conn, message_ptr reply) {
    if (!reply || !dbus_connection_send(conn, reply.get(), nullptr))
        return DBUS_HANDLER_RESULT_NEED_MEMORY;
    return DBUS_HANDLER_RESULT_HANDLED;
}

DBusHandlerResult handle_introspect(DBusConnection *conn, DBusMessage *msg) {
    message_ptr reply(dbus_message_new_method_return(msg));
    if (!reply)
        return DBUS_HANDLER_RESULT_NEED_MEMORY;
    // libdbus wants the address of a char pointer for a string argument, so the array needs this
    // pointer variable.
    const char *s = INTROSPECTION;
    if (!dbus_message_append_args(reply.get(), DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID))
        return DBUS_HANDLER_RESULT_NEED_MEMORY;
    return send_reply(conn, std::move(reply));
}

// The address of the control interface: the D-Bus server named in "client.conf", else the one of
// the server's type. Null after answering msg with an error.
char *get_address(tu_dbusobj_server_lookup *sl, DBusConnection *conn, DBusMessage *msg) {
    std::unique_ptr<tu_client_conf, client_conf_deleter> conf(tu_client_conf_new());

    if (tu_client_conf_load(conf.get(), nullptr) < 0) {
        tu_dbus_send_error(conn, msg, "org.ombrix.ClientConfLoadError", "Failed to load client.conf.");
        return nullptr;
    }

    // Copied because conf, which owns the string, is freed on return. The callers release the
    // result with tu_xfree whichever way it was found.
    if (conf->default_dbus_server)
        return tu_xstrdup(conf->default_dbus_server);

    char *address = tu_get_dbus_address_from_server_type(sl->core->server_type);
    if (!address)
        tu_dbus_send_error(conn, msg, DBUS_ERROR_FAILED,
                           "Ombrix internal error: get_dbus_server_from_type() failed.");
    return address;
}

DBusHandlerResult handle_get_address(tu_dbusobj_server_lookup *sl, DBusConnection *conn, DBusMessage *msg) {
    char *address = get_address(sl, conn, msg);
    // The error reply has already gone out, so the call counts as handled; any other result could
    // lead to a second answer.
    if (!address)
        return DBUS_HANDLER_RESULT_HANDLED;

    message_ptr reply(dbus_message_new_method_return(msg));
    DBusMessageIter iter, variant;
    bool ok = reply != nullptr;
    if (ok) {
        dbus_message_iter_init_append(reply.get(), &iter);
        ok = dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "s", &variant);
        if (ok) {
            ok = dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &address);
            // The close stands before "&& ok" so that it runs even when the append failed: an
            // opened container is closed in either case, and the earlier failure still counts.
            ok = dbus_message_iter_close_container(&iter, &variant) && ok;
        }
    }
    // Appending copied the string into the message, so the address can go before the reply is
    // sent, on success and failure alike.
    tu_xfree(address);
    if (!ok)
        return DBUS_HANDLER_RESULT_NEED_MEMORY;
    return send_reply(conn, std::move(reply));
}

DBusHandlerResult handle_get_all(tu_dbusobj_server_lookup *sl, DBusConnection *conn, DBusMessage *msg) {
    char *address = get_address(sl, conn, msg);
    if (!address)
        return DBUS_HANDLER_RESULT_HANDLED;

    message_ptr reply(dbus_message_new_method_return(msg));
    bool ok = reply != nullptr;
    if (ok) {
        DBusMessageIter iter, array, entry, variant;
        const char *key = "Address";
        dbus_message_iter_init_append(reply.get(), &iter);
        // Builds an a{sv} with a single entry, "Address" mapped to a string variant. Containers
        // are opened from the outside in and closed in reverse. The dict entry takes a null
        // signature because the array's "{sv}" already fixes its contents.
        ok = dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "{sv}", &array) &&
             dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
             dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key) &&
             dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant) &&
             dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &address) &&
             dbus_message_iter_close_container(&entry, &variant) &&
             dbus_message_iter_close_container(&array, &entry) &&
             dbus_message_iter_close_container(&iter, &array);
    }
    tu_xfree(address);
    if (!ok)
        return DBUS_HANDLER_RESULT_NEED_MEMORY;
    return send_reply(conn, std::move(reply));
}

// A method call of interface (or of no interface) named member.
bool is_method(DBusMessage *msg, const char *interface, const char *member) {
    // D-Bus lets a method call omit its interface; the member name alone then decides.
    const char *i = dbus_message_get_interface(msg);
    return (!i || tu_streq(i, interface)) && tu_streq(dbus_message_get_member(msg), member);
}

// HANDLED means that an answer was sent. NOT_YET_HANDLED leaves the message to libdbus, which
// answers a method call that nobody takes with an unknown-method error.
DBusHandlerResult message_cb(DBusConnection *conn, DBusMessage *msg, void *userdata) {
    auto *sl = static_cast<tu_dbusobj_server_lookup *>(userdata);

    tu_assert(conn);
    tu_assert(msg);
    tu_assert(sl);

    if (dbus_message_get_type(msg) != DBUS_MESSAGE_TYPE_METHOD_CALL)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;

    if (is_method(msg, DBUS_INTERFACE_INTROSPECTABLE, "Introspect"))
        return handle_introspect(conn, msg);

    const bool get = is_method(msg, DBUS_INTERFACE_PROPERTIES, "Get");
    const bool set = !get && is_method(msg, DBUS_INTERFACE_PROPERTIES, "Set");

    if (get || set) {
        DBusError error;
        dbus_error_init(&error);

        // Both strings will point into msg, so they are not freed and must not be used after it is
        // gone.
        const char *interface = nullptr, *property = nullptr;
        // Set carries the value as a third argument, which is not read: the only property is
        // read-only.
        if (!dbus_message_get_args(msg, &error, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                                   DBUS_TYPE_INVALID)) {
            dbus_error_free(&error);
            tu_dbus_send_error(conn, msg, DBUS_ERROR_INVALID_ARGS, "Invalid arguments");
            return DBUS_HANDLER_RESULT_HANDLED;
        }

        // An empty interface name is accepted and the property name alone decides; a different
        // interface is left unhandled.
        if (*interface && !tu_streq(interface, INTERFACE))
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;

        // Tested before the Set refusal, so setting an unknown property "Foo" reports that it does
        // not exist, while setting "Address" reports access denied.
        if (!tu_streq(property, "Address")) {
            tu_dbus_send_error(conn, msg, "org.Ombrix.Core1.NoSuchPropertyError", "%s: No such property",
                               property);
            return DBUS_HANDLER_RESULT_HANDLED;
        }

        if (set) {
            tu_dbus_send_error(conn, msg, DBUS_ERROR_ACCESS_DENIED, "%s: Property not settable", property);
            return DBUS_HANDLER_RESULT_HANDLED;
        }

        return handle_get_address(sl, conn, msg);
    }

    if (is_method(msg, DBUS_INTERFACE_PROPERTIES, "GetAll")) {
        DBusError error;
        dbus_error_init(&error);

        const char *interface = nullptr;
        if (!dbus_message_get_args(msg, &error, DBUS_TYPE_STRING, &interface, DBUS_TYPE_INVALID)) {
            dbus_error_free(&error);
            tu_dbus_send_error(conn, msg, DBUS_ERROR_INVALID_ARGS, "Invalid arguments");
            return DBUS_HANDLER_RESULT_HANDLED;
        }

        return handle_get_all(sl, conn, msg);
    }

    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// libdbus also calls this from within dbus_connection_unregister_object_path(), so the object must
// still be alive during that call.
void unregister_cb(DBusConnection *, void *userdata) {
    auto *sl = static_cast<tu_dbusobj_server_lookup *>(userdata);
    tu_assert(sl);
    sl->path_registered = false;
}

// The entries are positional: the unregister function comes first, then the message function, then
// four reserved slots.
const DBusObjectPathVTable vtable = {
    unregister_cb, message_cb, nullptr, nullptr, nullptr, nullptr,
};

} // namespace

tu_dbusobj_server_lookup *tu_dbusobj_server_lookup_new(tu_core *c) {
    tu_assert(c);

    auto *sl = tu_xnew0(tu_dbusobj_server_lookup, 1);
    sl->core = c;

    DBusError error;
    dbus_error_init(&error);

    sl->conn = tu_dbus_bus_get(c, DBUS_BUS_SESSION, &error);
    // The error may be unset when only the connection is missing, hence the fallbacks for its name
    // and message below.
    if (!sl->conn || dbus_error_is_set(&error)) {
        tu_log_warn("Unable to contact D-Bus: %s: %s", error.name ? error.name : "(unknown)",
                    error.message ? error.message : "(unknown)");
        dbus_error_free(&error);
        tu_dbusobj_server_lookup_free(sl);
        return nullptr;
    }

    if (!dbus_connection_register_object_path(tu_dbus_connection_get(sl->conn), OBJECT_PATH, &vtable, sl)) {
        tu_log_error("dbus_connection_register_object_path() failed for %s.", OBJECT_PATH);
        // path_registered is still false here, so this only drops the connection and the memory.
        tu_dbusobj_server_lookup_free(sl);
        return nullptr;
    }

    sl->path_registered = true;
    return sl;
}

// The order matters: unregistering needs the connection and calls back into sl, so the connection
// reference goes after it and the memory last.
void tu_dbusobj_server_lookup_free(tu_dbusobj_server_lookup *sl) {
    tu_assert(sl);

    if (sl->path_registered) {
        tu_assert(sl->conn);
        if (!dbus_connection_unregister_object_path(tu_dbus_connection_get(sl->conn), OBJECT_PATH))
            tu_log_debug("dbus_connection_unregister_object_path() failed for %s.", OBJECT_PATH);
    }

    if (sl->conn)
        tu_dbus_connection_unref(sl->conn);

    tu_xfree(sl);
}
