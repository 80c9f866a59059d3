/*
 * Keeps a registry of D-Bus objects, their interfaces and the client connections, and answers
 * method calls from the tables registered for each interface. Adding an interface copies its
 * tables, and a new object path is registered with libdbus on every known connection, so calls
 * arrive in handle_message_cb(). There a lookup fills a call_info and returns a find_result, which
 * selects a callback or an error reply. Signals go the other way, copied to the connections whose
 * listener settings match. Interfaces, connections and extensions must all be removed before the
 * last reference is dropped.
 */
#include "core/protocol-dbus.h"

#include <stdarg.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tunra/xmalloc.h>

#include "core/dbus-util.h"
#include "core/shared.h"
#include "runtime/atomic.h"
#include "runtime/dirs.h"
#include "runtime/idxset.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/strbuf.h"
#include "runtime/text.h"

namespace {

// Key of the one protocol object in the core's shared table; get, set and remove must use the same
// key.
constexpr const char SHARED_NAME[] = "dbus-protocol";

// These two standard interfaces are answered by handle_message_cb() itself and are not looked up
// among an object's registered interfaces.
constexpr const char INTROSPECTABLE[] = "org.freedesktop.DBus.Introspectable";
constexpr const char PROPERTIES[] = "org.freedesktop.DBus.Properties";

constexpr const char ERROR_NO_SUCH_INTERFACE[] = "org.Ombrix.Core1.NoSuchInterfaceError";
constexpr const char ERROR_NO_SUCH_PROPERTY[] = "org.Ombrix.Core1.NoSuchPropertyError";

constexpr const char SYSTEM_SOCKET[] = "/var/run/tunra/dbus-socket";

// Owned copy of an argument description.
struct arg {
    std::string name, type;
    std::string direction;  // empty for signal arguments
};

struct method_entry {
    std::string name;
    std::vector<arg> arguments;
    tu_dbus_receive_cb_t receive_cb;
    // Built once by copy_interface() and compared as plain text with the signature of an incoming
    // call.
    std::string signature;  // the types of the "in" arguments, in order
};

struct property_entry {
    std::string name, type;
    // A null get_cb makes the property unreadable and a null set_cb makes it unwritable;
    // decide_property() turns such an access into PROPERTY_ACCESS_DENIED.
    tu_dbus_receive_cb_t get_cb;
    tu_dbus_set_property_cb_t set_cb;
};

struct signal_entry {
    std::string name;
    std::vector<arg> arguments;
};

// The registry's copy of an interface. The vectors keep the order of the module's tables.
struct interface_entry {
    std::string name;
    std::vector<method_entry> methods;
    std::vector<property_entry> properties;
    // May be null only for an interface without properties, which tu_dbus_protocol_add_interface()
    // asserts. GetAll then gets an empty dictionary.
    tu_dbus_receive_cb_t get_all_properties_cb;
    std::vector<signal_entry> signals;
    // Passed back to the interface's callbacks as it was given; the registry does not free it.
    void *userdata;

    // The returned pointer leads into the vector. It stays good as long as the interface entry,
    // because the vectors are not changed once copy_interface() has filled them.
    const method_entry *find_method(std::string_view n) const {
        for (const method_entry &m : methods)
            if (m.name == n)
                return &m;
        return nullptr;
    }
    const property_entry *find_property(std::string_view n) const {
        for (const property_entry &pr : properties)
            if (pr.name == n)
                return &pr;
        return nullptr;
    }
};

struct object_entry {
    std::string path;
    // Owned by the object. The list is not empty while the object is in the registry, since
    // removing the last interface removes the object too; GetAll without an interface name relies
    // on this when it takes front().
    std::vector<interface_entry *> interfaces;  // in the order they were added
    std::string introspection;                  // rebuilt after every change

    // Names are unique within one object because tu_dbus_protocol_add_interface() refuses a second
    // interface of the same name, so the first match is the only one.
    interface_entry *find_interface(std::string_view n) const {
        for (interface_entry *i : interfaces)
            if (i->name == n)
                return i;
        return nullptr;
    }
};

// What one client connection wants to hear. There are two modes: with listening_for_all_signals
// set, only all_signals_objects filters by path and listening_signals is empty; otherwise a signal
// is delivered only if listening_signals has an entry for it.
struct connection_entry {
    DBusConnection *connection;  // one reference
    // Stored as given, with no reference taken here; tu_dbus_protocol_get_client() hands it out.
    tu_client *client;
    bool listening_for_all_signals = false;
    std::set<std::string> all_signals_objects;  // empty: every path
    // "interface.member" -> the paths it is wanted on (empty: every path)
    std::map<std::string, std::set<std::string>> listening_signals;
};

} // namespace

// Every object in objects is registered with libdbus on every connection in connections. Adding an
// object walks the connections and adding a connection walks the objects, and removal mirrors
// both. The entries behind the map pointers are owned here and are deleted by the matching remove
// or unregister function.
struct tu_dbus_protocol {
    tu_atomic_t _ref;
    tu_core *core;
    std::map<std::string, object_entry *> objects;
    std::map<DBusConnection *, connection_entry *> connections;
    tu_idxset *extensions;  // owned copies of the names
    tu_hook hooks[TU_DBUS_PROTOCOL_HOOK_MAX];
};

namespace {

// The first four results lead to a callback or a GetAll reply, and the others each to an error
// reply in handle_message_cb(). Which call_info fields are filled depends on the result, so a new
// value needs a case there that reads only what its lookup has set.
typedef enum find_result {
    FOUND_GET_PROPERTY = 0,
    FOUND_SET_PROPERTY = 1,
    FOUND_GET_ALL = 2,
    FOUND_METHOD = 3,
    NO_SUCH_INTERFACE = 4,
    NO_SUCH_PROPERTY = 5,
    NO_SUCH_PROPERTY_INTERFACE = 6,
    PROPERTY_ACCESS_DENIED = 7,
    INVALID_PROPERTY_SIG = 8,
    NO_SUCH_METHOD = 9,
    INVALID_METHOD_SIG = 10,
} find_result_t;

// What the lookup of one call found. The strings belong to the message or to the registry's
// copies and live as long as the dispatch.
struct call_info {
    DBusMessage *message = nullptr;
    object_entry *obj_entry = nullptr;
    const char *interface = nullptr;  // the call's, may be null
    interface_entry *iface_entry = nullptr;

    const char *property = nullptr;
    const char *property_interface = nullptr;  // the interface argument of a properties call
    const property_entry *property_handler = nullptr;
    const char *expected_property_sig = nullptr;
    // An owned copy, unlike the other strings, because libdbus returns this signature in memory
    // that has to be freed.
    std::string property_sig;
    // Set by find_property() for a Set call alone; it has no usable content for other calls.
    DBusMessageIter variant_iter;

    const char *method = nullptr;
    const method_entry *method_handler = nullptr;
    const char *expected_method_sig = nullptr;
    const char *method_sig = nullptr;
};

DBusHandlerResult handle_message_cb(DBusConnection *connection, DBusMessage *message, void *user_data);

// No unregister function is needed, because the user data is the protocol object itself and
// nothing is allocated per registration.
const DBusObjectPathVTable object_vtable = {
    .unregister_function = nullptr,
    .message_function = handle_message_cb,
};

// The user data is p and not obj, so the handler finds the object again by the path in the
// message. A failure, such as a path already taken on this connection, ends in an assertion, so
// callers must not register a path twice.
void register_object(tu_dbus_protocol *p, DBusConnection *conn, object_entry *obj) {
    DBusError error;
    dbus_error_init(&error);
    if (!dbus_connection_try_register_object_path(conn, obj->path.c_str(), &object_vtable, p, &error)) {
        tu_log_error("dbus_connection_try_register_object_path() failed for path %s: %s: %s", obj->path.c_str(),
                     error.name, error.message);
        tu_assert_not_reached();
    }
}

// Needs obj->path, so it has to run before the object is deleted. A false return from libdbus is
// treated as fatal.
void unregister_object(DBusConnection *conn, object_entry *obj) {
    tu_assert_se(dbus_connection_unregister_object_path(conn, obj->path.c_str()));
}

void append_xml(std::string &s, const char *format, ...) TU_GCC_PRINTF_ATTR(2, 3);
// Formats into a temporary heap string of whatever length is needed, appends it and frees it, so
// long names are not cut off.
void append_xml(std::string &s, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    char *t = tu_vsprintf_malloc(format, ap);
    va_end(ap);
    s += t;
    tu_xfree(t);
}

// The access word for the introspection text. It follows from the callbacks present, the same ones
// decide_property() checks, so the text and the real access agree for readable and writable
// properties.
const char *access_of(const property_entry &pr) {
    if (pr.get_cb && pr.set_cb)
        return "readwrite";
    if (pr.get_cb)
        return "read";
    return "write";
}

// Rebuilds the whole text from the current interface list instead of patching it. It must run
// after each change to that list, because Introspect replies with the stored string as it is.
void update_introspection(object_entry *obj) {
    std::string s;

    s += "<!DOCTYPE node PUBLIC \"" DBUS_INTROSPECT_1_0_XML_PUBLIC_IDENTIFIER "\"\n";
    s += "\"" DBUS_INTROSPECT_1_0_XML_SYSTEM_IDENTIFIER "\">\n";
    s += "<node>\n";

    for (const interface_entry *i : obj->interfaces) {
        append_xml(s, " <interface name=\"%s\">\n", i->name.c_str());

        for (const method_entry &m : i->methods) {
            append_xml(s, "  <method name=\"%s\">\n", m.name.c_str());
            for (const arg &a : m.arguments)
                append_xml(s, "   <arg name=\"%s\" type=\"%s\" direction=\"%s\"/>\n", a.name.c_str(),
                           a.type.c_str(), a.direction.c_str());
            s += "  </method>\n";
        }

        for (const property_entry &pr : i->properties)
            append_xml(s, "  <property name=\"%s\" type=\"%s\" access=\"%s\"/>\n", pr.name.c_str(),
                       pr.type.c_str(), access_of(pr));

        for (const signal_entry &sg : i->signals) {
            append_xml(s, "  <signal name=\"%s\">\n", sg.name.c_str());
            for (const arg &a : sg.arguments)
                append_xml(s, "   <arg name=\"%s\" type=\"%s\"/>\n", a.name.c_str(), a.type.c_str());
            s += "  </signal>\n";
        }

        s += " </interface>\n";
    }

    // These two interfaces are fixed text because they have no entry in obj->interfaces; the
    // signatures here must stay in step with those find_property() expects.
    s += " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
         "  <method name=\"Introspect\">\n"
         "   <arg name=\"data\" type=\"s\" direction=\"out\"/>\n"
         "  </method>\n"
         " </interface>\n"
         " <interface name=\"org.freedesktop.DBus.Properties\">\n"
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
         " </interface>\n";

    s += "</node>\n";

    obj->introspection = std::move(s);
}

// Makes a deep copy of the names and types, so the caller's tables need not outlive the call. The
// callbacks and userdata are copied as pointers and must stay valid until the interface is
// removed. The caller owns the result.
interface_entry *copy_interface(const tu_dbus_interface_info *info, void *userdata) {
    interface_entry *e = new interface_entry;
    e->name = info->name;

    for (unsigned i = 0; i < info->n_method_handlers; i++) {
        const tu_dbus_method_handler &h = info->method_handlers[i];
        tu_assert(h.method_name);
        tu_assert(h.arguments || h.n_arguments == 0);

        method_entry m;
        m.name = h.method_name;
        m.receive_cb = h.receive_cb;
        for (unsigned j = 0; j < h.n_arguments; j++) {
            const tu_dbus_arg_info &a = h.arguments[j];
            tu_assert(a.name);
            tu_assert(a.type);
            tu_assert(a.direction);
            m.arguments.push_back({a.name, a.type, a.direction});
            // Joins the input types without separators: arguments "s" in, "u" out and "ay" in give
            // the signature "say". Output arguments stay in the list for introspection but do not
            // count for the check of a call.
            if (strcmp(a.direction, "in") == 0)
                m.signature += a.type;
        }
        e->methods.push_back(std::move(m));
    }

    for (unsigned i = 0; i < info->n_property_handlers; i++) {
        const tu_dbus_property_handler &h = info->property_handlers[i];
        tu_assert(h.property_name);
        tu_assert(h.type);
        e->properties.push_back({h.property_name, h.type, h.get_cb, h.set_cb});
    }

    e->get_all_properties_cb = info->get_all_properties_cb;

    for (unsigned i = 0; i < info->n_signals; i++) {
        const tu_dbus_signal_info &sg = info->signals[i];
        tu_assert(sg.name);
        tu_assert(sg.arguments || sg.n_arguments == 0);

        signal_entry copy;
        copy.name = sg.name;
        for (unsigned j = 0; j < sg.n_arguments; j++) {
            const tu_dbus_arg_info &a = sg.arguments[j];
            tu_assert(a.name);
            tu_assert(a.type);
            // Signal arguments have no direction, so a table entry that gives one is rejected; the
            // copy leaves the field empty.
            tu_assert(!a.direction);
            copy.arguments.push_back({a.name, a.type, {}});
        }
        e->signals.push_back(std::move(copy));
    }

    e->userdata = userdata;
    return e;
}

// An ordinary method of the object looked up without an interface: the first interface (in the
// order added) that has a method of that name decides.
find_result_t find_method_in_all(call_info *ci) {
    for (interface_entry *i : ci->obj_entry->interfaces) {
        if (const method_entry *m = i->find_method(ci->method)) {
            ci->iface_entry = i;
            ci->method_handler = m;
            ci->expected_method_sig = m->signature.c_str();
            // The search stops at the first name match even if the types differ. If the first
            // interface has Play(s) and the second Play(u), a call of Play with "u" gives
            // INVALID_METHOD_SIG and the second one is not tried.
            return strcmp(ci->method_sig, ci->expected_method_sig) == 0 ? FOUND_METHOD : INVALID_METHOD_SIG;
        }
    }
    return NO_SUCH_METHOD;
}

// A method of the interface the call names. The argument types are checked here too, so that no
// handler ever sees arguments of other types than it declared.
find_result_t find_method_in_interface(call_info *ci) {
    ci->iface_entry = ci->obj_entry->find_interface(ci->interface);
    if (!ci->iface_entry)
        return NO_SUCH_INTERFACE;

    ci->method_handler = ci->iface_entry->find_method(ci->method);
    if (!ci->method_handler)
        return NO_SUCH_METHOD;

    ci->expected_method_sig = ci->method_handler->signature.c_str();
    if (strcmp(ci->method_sig, ci->expected_method_sig) != 0)
        return INVALID_METHOD_SIG;

    return FOUND_METHOD;
}

// Decides Get or Set once the property and its interface are known.
find_result_t decide_property(call_info *ci, bool set) {
    if (set) {
        // The type is compared before the access, so a Set with the wrong type on a read-only
        // property reports the signature error, not the denied access.
        ci->expected_property_sig = ci->property_handler->type.c_str();
        if (ci->property_sig != ci->expected_property_sig)
            return INVALID_PROPERTY_SIG;
        return ci->property_handler->set_cb ? FOUND_SET_PROPERTY : PROPERTY_ACCESS_DENIED;
    }
    return ci->property_handler->get_cb ? FOUND_GET_PROPERTY : PROPERTY_ACCESS_DENIED;
}

// Resolves Get, Set and GetAll. It checks the signature of the call first, then reads the
// interface and property names from the message, and last finds the property in the named
// interface or, if the name is empty, in all of them.
find_result_t find_property(call_info *ci) {
    const char *member = ci->method;
    bool get_all = strcmp(member, "GetAll") == 0;
    bool set = strcmp(member, "Set") == 0;

    // GetAll takes an interface name, Get an interface and a property name, and Set these two and
    // a variant. Because the signature has to match exactly, the reads below can rely on the count
    // and the types of the arguments.
    const char *expected = get_all ? "s" : set ? "ssv" : "ss";
    if (strcmp(ci->method_sig, expected) != 0) {
        ci->expected_method_sig = expected;
        return INVALID_METHOD_SIG;
    }

    DBusMessageIter iter;
    tu_assert_se(dbus_message_iter_init(ci->message, &iter));
    dbus_message_iter_get_basic(&iter, &ci->property_interface);

    if (get_all) {
        // An empty interface name selects the interface added first; the properties of the others
        // are not merged in.
        if (!*ci->property_interface) {
            ci->iface_entry = ci->obj_entry->interfaces.front();
            return FOUND_GET_ALL;
        }
        ci->iface_entry = ci->obj_entry->find_interface(ci->property_interface);
        return ci->iface_entry ? FOUND_GET_ALL : NO_SUCH_PROPERTY_INTERFACE;
    }

    tu_assert_se(dbus_message_iter_next(&iter));
    dbus_message_iter_get_basic(&iter, &ci->property);

    if (set) {
        tu_assert_se(dbus_message_iter_next(&iter));
        // Steps into the variant, so the iterator stands on the value itself. For a variant
        // holding a uint32 the signature read next is "u", which is compared with the property's
        // declared type.
        dbus_message_iter_recurse(&iter, &ci->variant_iter);
        char *sig = dbus_message_iter_get_signature(&ci->variant_iter);
        tu_assert_se(sig);
        ci->property_sig = sig;
        // The string came from libdbus and so goes back through dbus_free(), after the copy has
        // been made.
        dbus_free(sig);
    }

    if (*ci->property_interface) {
        ci->iface_entry = ci->obj_entry->find_interface(ci->property_interface);
        if (!ci->iface_entry)
            return NO_SUCH_PROPERTY_INTERFACE;
        ci->property_handler = ci->iface_entry->find_property(ci->property);
        if (!ci->property_handler)
            return NO_SUCH_PROPERTY;
        return decide_property(ci, set);
    }

    // Without an interface name, the first interface in the order added that has the property
    // decides, even if its property lacks the callback needed and a later one has it.
    for (interface_entry *i : ci->obj_entry->interfaces) {
        if (const property_entry *pr = i->find_property(ci->property)) {
            ci->iface_entry = i;
            ci->property_handler = pr;
            return decide_property(ci, set);
        }
    }
    return NO_SUCH_PROPERTY;
}

// The comparison is exact and case-sensitive, as D-Bus member names are.
bool is_property_member(const char *member) {
    return strcmp(member, "Get") == 0 || strcmp(member, "Set") == 0 || strcmp(member, "GetAll") == 0;
}

// Answers GetAll for an interface without a GetAll callback. The caller still gets a valid reply
// of type a{sv}, just with no entries.
void send_empty_dict(DBusConnection *conn, DBusMessage *msg) {
    DBusMessage *reply = dbus_message_new_method_return(msg);
    tu_assert_se(reply);

    DBusMessageIter iter, dict;
    dbus_message_iter_init_append(reply, &iter);
    tu_assert_se(dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "{sv}", &dict));
    tu_assert_se(dbus_message_iter_close_container(&iter, &dict));
    tu_assert_se(dbus_connection_send(conn, reply, nullptr));
    // The connection holds its own reference to a queued message, so the one from creation is
    // dropped here.
    dbus_message_unref(reply);
}

// Entry point for messages on all registered paths. It finds the object by path, answers
// Introspect directly, and passes other calls through a lookup whose result picks the callback or
// the error. The call_info lives on the stack, so callbacks must not keep pointers to the iterator
// they receive.
DBusHandlerResult handle_message_cb(DBusConnection *connection, DBusMessage *message, void *user_data) {
    tu_dbus_protocol *p = static_cast<tu_dbus_protocol *>(user_data);

    // Signals, replies and errors are left to other handlers on the connection.
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;

    const char *path = dbus_message_get_path(message);
    tu_log_debug("Received message: destination = %s, interface = %s, member = %s", path,
                 dbus_message_get_interface(message), dbus_message_get_member(message));

    auto it = p->objects.find(path);
    // An unknown path is not answered here; libdbus goes on looking for a handler.
    if (it == p->objects.end())
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;

    call_info ci;
    ci.message = message;
    ci.obj_entry = it->second;
    ci.interface = dbus_message_get_interface(message);
    ci.method = dbus_message_get_member(message);
    ci.method_sig = dbus_message_get_signature(message);

    // This test comes before the lookups, so a registered method called Introspect is reached only
    // when the call names its interface.
    if (strcmp(ci.method, "Introspect") == 0 && (!ci.interface || strcmp(ci.interface, INTROSPECTABLE) == 0)) {
        const char *xml = ci.obj_entry->introspection.c_str();
        // For a string libdbus wants the address of the char pointer, hence &xml. The text stays
        // owned by the object.
        tu_dbus_send_basic_value_reply(connection, message, DBUS_TYPE_STRING, &xml);
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    find_result_t r;
    if (ci.interface) {
        // A call that names the properties interface is not searched among the registered
        // interfaces, so any member besides Get, Set and GetAll is an unknown method.
        if (strcmp(ci.interface, PROPERTIES) == 0)
            r = is_property_member(ci.method) ? find_property(&ci) : NO_SUCH_METHOD;
        else
            r = find_method_in_interface(&ci);
    } else if (is_property_member(ci.method)) {
        // Without an interface, Get could be a registered method or a property access. The
        // registered method wins if its types match. If an object has Get(u) and the call carries
        // "ss", the first lookup gives INVALID_METHOD_SIG and the call is then tried as a property
        // access.
        r = find_method_in_all(&ci);
        if (r != FOUND_METHOD) {
            // Clears what the failed method lookup left behind, so that find_property() starts
            // without a stale interface. The expected signature needs no reset, as find_property()
            // sets it before it reports a mismatch.
            ci.iface_entry = nullptr;
            ci.method_handler = nullptr;
            r = find_property(&ci);
        }
    } else
        r = find_method_in_all(&ci);

    switch (r) {
        case FOUND_METHOD:
            // The argument types have been checked against the table by now, so the callback can
            // read them without checking again.
            ci.method_handler->receive_cb(connection, message, ci.iface_entry->userdata);
            break;
        case FOUND_GET_PROPERTY:
            ci.property_handler->get_cb(connection, message, ci.iface_entry->userdata);
            break;
        case FOUND_SET_PROPERTY:
            // The iterator already stands on the value inside the variant, and its type equals the
            // declared one.
            ci.property_handler->set_cb(connection, message, &ci.variant_iter, ci.iface_entry->userdata);
            break;
        case FOUND_GET_ALL:
            // A missing callback means the interface has no properties, so an empty dictionary is
            // the complete answer.
            if (ci.iface_entry->get_all_properties_cb)
                ci.iface_entry->get_all_properties_cb(connection, message, ci.iface_entry->userdata);
            else
                send_empty_dict(connection, message);
            break;
        case NO_SUCH_INTERFACE:
            tu_dbus_send_error(connection, message, ERROR_NO_SUCH_INTERFACE, "No such interface: %s", ci.interface);
            break;
        case NO_SUCH_PROPERTY_INTERFACE:
            tu_dbus_send_error(connection, message, ERROR_NO_SUCH_INTERFACE, "No such property interface: %s",
                               ci.property_interface);
            break;
        case NO_SUCH_PROPERTY:
            tu_dbus_send_error(connection, message, ERROR_NO_SUCH_PROPERTY, "No such property: %s", ci.property);
            break;
        case PROPERTY_ACCESS_DENIED:
            tu_dbus_send_error(connection, message, DBUS_ERROR_ACCESS_DENIED, "%s access denied for property %s",
                               ci.method, ci.property);
            break;
        case INVALID_PROPERTY_SIG:
            tu_dbus_send_error(connection, message, DBUS_ERROR_INVALID_ARGS,
                               "Invalid signature for property %s: '%s'. Expected '%s'.", ci.property,
                               ci.property_sig.c_str(), ci.expected_property_sig);
            break;
        case NO_SUCH_METHOD:
            tu_dbus_send_error(connection, message, DBUS_ERROR_UNKNOWN_METHOD, "No such method: %s", ci.method);
            break;
        case INVALID_METHOD_SIG:
            tu_dbus_send_error(connection, message, DBUS_ERROR_INVALID_ARGS,
                               "Invalid signature for method %s: '%s'. Expected '%s'.", ci.method, ci.method_sig,
                               ci.expected_method_sig);
            break;
    }

    // Failed lookups count as handled too, because an error has been sent; returning
    // NOT_YET_HANDLED would let libdbus send an answer of its own.
    return DBUS_HANDLER_RESULT_HANDLED;
}

// Returns null for an unknown connection. Registration uses that to detect duplicates, while the
// listener functions assert that an entry exists.
connection_entry *find_connection(tu_dbus_protocol *p, DBusConnection *conn) {
    auto it = p->connections.find(conn);
    return it == p->connections.end() ? nullptr : it->second;
}

void free_extension(void *name, void *) {
    tu_xfree(name);
}

} // namespace

// Each call gives the caller one reference, whether the object is found or created, and each must
// be matched by tu_dbus_protocol_unref().
tu_dbus_protocol *tu_dbus_protocol_get(tu_core *c) {
    tu_assert(c);

    if (tu_dbus_protocol *p = static_cast<tu_dbus_protocol *>(tu_shared_get(c, SHARED_NAME)))
        return tu_dbus_protocol_ref(p);

    tu_dbus_protocol *p = new tu_dbus_protocol;
    tu_atomic_store(&p->_ref, 1);
    p->core = c;
    // Hashing and comparing by string content makes two copies of the same name count as equal,
    // which duplicate detection and removal by name depend on.
    p->extensions = tu_idxset_new(tu_idxset_string_hash_func, tu_idxset_string_compare_func);
    for (tu_hook &h : p->hooks)
        tu_hook_init(&h, p);

    tu_assert_se(tu_shared_set(c, SHARED_NAME, p) >= 0);
    return p;
}

tu_dbus_protocol *tu_dbus_protocol_ref(tu_dbus_protocol *p) {
    tu_assert(p);
    tu_assert(tu_atomic_load(&p->_ref) > 0);

    tu_atomic_inc(&p->_ref);
    return p;
}

void tu_dbus_protocol_unref(tu_dbus_protocol *p) {
    tu_assert(p);
    tu_assert(tu_atomic_load(&p->_ref) > 0);

    // The decrement returns the old count, so 1 means the last reference has just gone.
    if (tu_atomic_dec(&p->_ref) > 1)
        return;

    // Users have to undo their registrations before they drop their references. A leftover
    // connection would still carry libdbus handlers whose user data is the object deleted below.
    tu_assert(p->objects.empty());
    tu_assert(p->connections.empty());
    tu_assert(tu_idxset_isempty(p->extensions));

    tu_idxset_free(p->extensions, free_extension, nullptr);
    for (tu_hook &h : p->hooks)
        tu_hook_done(&h);

    // The shared entry goes before the object does, so tu_dbus_protocol_get() cannot find a
    // deleted one.
    tu_assert_se(tu_shared_remove(p->core, SHARED_NAME) >= 0);
    delete p;
}

// Adds an interface to the object at path and creates the object if needed. Returns -1 without any
// change if the object already has an interface of that name.
int tu_dbus_protocol_add_interface(tu_dbus_protocol *p, const char *path, const tu_dbus_interface_info *info,
                                   void *userdata) {
    tu_assert(p);
    tu_assert(path);
    tu_assert(info);
    tu_assert(info->name);
    tu_assert(info->method_handlers || info->n_method_handlers == 0);
    tu_assert(info->property_handlers || info->n_property_handlers == 0);
    // Properties require a GetAll callback; handle_message_cb() would otherwise answer GetAll with
    // an empty dictionary although properties exist.
    tu_assert(info->get_all_properties_cb || info->n_property_handlers == 0);
    tu_assert(info->signals || info->n_signals == 0);

    object_entry *obj;
    bool obj_is_new = false;

    auto it = p->objects.find(path);
    if (it != p->objects.end())
        obj = it->second;
    else {
        obj = new object_entry;
        obj->path = path;
        obj_is_new = true;
    }

    // No new object leaks on this return: a fresh one has no interfaces, so the test can only
    // succeed for an object already in the registry.
    if (obj->find_interface(info->name))
        return -1;

    obj->interfaces.push_back(copy_interface(info, userdata));
    // Done before the object is registered with any connection, so its text is complete when the
    // first call can arrive.
    update_introspection(obj);

    // A known path is already registered on every connection, and a second registration would end
    // in the assertion in register_object().
    if (obj_is_new) {
        p->objects.emplace(obj->path, obj);
        for (auto &[conn, entry] : p->connections)
            register_object(p, conn, obj);
    }

    tu_log_debug("Interface %s added for object %s", info->name, path);
    return 0;
}

// Returns -1 if the path or the interface is unknown. Userdata is left to the caller.
int tu_dbus_protocol_remove_interface(tu_dbus_protocol *p, const char *path, const char *interface) {
    tu_assert(p);
    tu_assert(path);
    tu_assert(interface);

    auto it = p->objects.find(path);
    if (it == p->objects.end())
        return -1;
    object_entry *obj = it->second;

    interface_entry *iface = obj->find_interface(interface);
    if (!iface)
        return -1;

    std::erase(obj->interfaces, iface);
    update_introspection(obj);

    tu_log_debug("Interface %s removed from object %s", interface, path);
    delete iface;

    // The last interface takes the object with it. The path is first unregistered from every
    // connection, while obj->path still exists, and then the map entry and the object go.
    if (obj->interfaces.empty()) {
        for (auto &[conn, entry] : p->connections)
            unregister_object(conn, obj);
        p->objects.erase(it);
        delete obj;
    }

    return 0;
}

// Makes all present objects reachable on conn; objects added later are registered by
// tu_dbus_protocol_add_interface(). Returns -1 if conn is already known, which also avoids
// registering a path twice. The new connection receives no signals until a listener is added.
int tu_dbus_protocol_register_connection(tu_dbus_protocol *p, DBusConnection *conn, tu_client *client) {
    tu_assert(p);
    tu_assert(conn);
    tu_assert(client);

    if (find_connection(p, conn))
        return -1;

    for (auto &[path, obj] : p->objects)
        register_object(p, conn, obj);

    connection_entry *entry = new connection_entry;
    // This reference keeps the connection alive until it is unregistered, even if the caller drops
    // its own.
    entry->connection = dbus_connection_ref(conn);
    entry->client = client;
    p->connections.emplace(conn, entry);
    return 0;
}

int tu_dbus_protocol_unregister_connection(tu_dbus_protocol *p, DBusConnection *conn) {
    tu_assert(p);
    tu_assert(conn);

    connection_entry *entry = find_connection(p, conn);
    if (!entry)
        return -1;

    // Takes the handlers off while the entry's reference still holds the connection; they carry p,
    // which may not outlive the connection.
    for (auto &[path, obj] : p->objects)
        unregister_object(conn, obj);

    p->connections.erase(conn);
    // May be the last reference, so conn must not be used after this.
    dbus_connection_unref(entry->connection);
    delete entry;
    return 0;
}

// Returns null if the connection is not registered.
tu_client *tu_dbus_protocol_get_client(tu_dbus_protocol *p, DBusConnection *conn) {
    tu_assert(p);
    tu_assert(conn);

    connection_entry *entry = find_connection(p, conn);
    return entry ? entry->client : nullptr;
}

// Subscribes conn to one signal, given as "interface.member", or to all signals if signal is null.
// No objects means every path. A new call replaces the earlier paths for that signal: first /a and
// then /b leaves /b alone.
void tu_dbus_protocol_add_signal_listener(tu_dbus_protocol *p, DBusConnection *conn, const char *signal,
                                          char **objects, unsigned n_objects) {
    tu_assert(p);
    tu_assert(conn);
    tu_assert(objects || n_objects == 0);

    connection_entry *entry = find_connection(p, conn);
    tu_assert(entry);

    // Cleared in both cases, because a subscription to a single signal also ends the mode for all
    // signals.
    entry->all_signals_objects.clear();

    std::set<std::string> paths;
    for (unsigned i = 0; i < n_objects; i++) {
        tu_assert(objects[i]);
        paths.insert(objects[i]);
    }

    if (signal) {
        entry->listening_for_all_signals = false;
        entry->listening_signals[signal] = std::move(paths);
    } else {
        entry->listening_for_all_signals = true;
        // Single subscriptions are dropped, not kept aside, so they do not come back when the mode
        // for all signals ends.
        entry->listening_signals.clear();
        entry->all_signals_objects = std::move(paths);
    }
}

// Ends one subscription, or all of them if signal is null. Naming a signal has no effect in the
// mode for all signals, because listening_signals is empty then and the mode flag stays set.
void tu_dbus_protocol_remove_signal_listener(tu_dbus_protocol *p, DBusConnection *conn, const char *signal) {
    tu_assert(p);
    tu_assert(conn);

    connection_entry *entry = find_connection(p, conn);
    tu_assert(entry);

    if (signal)
        entry->listening_signals.erase(signal);
    else {
        entry->listening_for_all_signals = false;
        entry->all_signals_objects.clear();
        entry->listening_signals.clear();
    }
}

// Sends the signal to the connections that want it. The message stays with the caller, who still
// has to release it.
void tu_dbus_protocol_send_signal(tu_dbus_protocol *p, DBusMessage *signal) {
    tu_assert(p);
    tu_assert(signal);
    tu_assert(dbus_message_get_type(signal) == DBUS_MESSAGE_TYPE_SIGNAL);

    const char *path = dbus_message_get_path(signal);
    const char *interface = dbus_message_get_interface(signal);
    const char *member = dbus_message_get_member(signal);
    tu_assert(path);
    tu_assert(interface);
    tu_assert(member);

    // Has the same "interface.member" form as the keys in listening_signals, so the lookup is a
    // plain string match.
    char *signal_string = tu_sprintf_malloc("%s.%s", interface, member);

    for (auto &[conn, entry] : p->connections) {
        bool wanted;
        if (entry->listening_for_all_signals)
            wanted = entry->all_signals_objects.empty() || entry->all_signals_objects.contains(path);
        else {
            auto it = entry->listening_signals.find(signal_string);
            wanted = it != entry->listening_signals.end() && (it->second.empty() || it->second.contains(path));
        }
        if (!wanted)
            continue;

        // Each connection needs its own copy, since libdbus gives a message its serial number when
        // it is sent and locks it against changes.
        DBusMessage *copy = dbus_message_copy(signal);
        tu_assert_se(copy);
        tu_assert_se(dbus_connection_send(conn, copy, nullptr));
        dbus_message_unref(copy);
    }

    tu_xfree(signal_string);
}

// Returns -1 if the name is registered already.
int tu_dbus_protocol_register_extension(tu_dbus_protocol *p, const char *name) {
    tu_assert(p);
    tu_assert(name);

    char *copy = tu_xstrdup(name);
    // On success the set owns the copy; on a duplicate it is still ours and is freed.
    if (tu_idxset_put(p->extensions, copy, nullptr) < 0) {
        tu_xfree(copy);
        return -1;
    }

    // Fires after the insertion, so a listener that asks for the list already finds the new name.
    // It gets the set's own string and must not free it.
    tu_hook_fire(&p->hooks[TU_DBUS_PROTOCOL_HOOK_EXTENSION_REGISTERED], copy);
    return 0;
}

int tu_dbus_protocol_unregister_extension(tu_dbus_protocol *p, const char *name) {
    tu_assert(p);
    tu_assert(name);

    // The search goes by content, so the caller's string finds the stored copy, which is returned
    // and now has to be freed here.
    char *stored = static_cast<char *>(tu_idxset_remove_by_data(p->extensions, name, nullptr));
    if (!stored)
        return -1;

    // The name is out of the set but not yet freed, so listeners can read it during the hook but
    // must copy it to keep it.
    tu_hook_fire(&p->hooks[TU_DBUS_PROTOCOL_HOOK_EXTENSION_UNREGISTERED], stored);
    tu_xfree(stored);
    return 0;
}

// Returns a newly allocated array that the caller frees. The strings in it belong to the registry
// and go when their extension is unregistered, so they must not be freed. With no extensions the
// result is null and *n is 0.
const char **tu_dbus_protocol_get_extensions(tu_dbus_protocol *p, unsigned *n) {
    tu_assert(p);
    tu_assert(n);

    *n = tu_idxset_size(p->extensions);
    if (*n == 0)
        return nullptr;

    const char **names = tu_xnew(const char *, *n);
    unsigned i = 0;
    void *state = nullptr;
    // The array has exactly *n slots; that fits because nothing changes the set between the count
    // and this walk.
    while (const char *name = static_cast<const char *>(tu_idxset_iterate(p->extensions, &state, nullptr)))
        names[i++] = name;
    return names;
}

// Connects cb to one of the protocol's hooks. The hooks are torn down with the protocol object, so
// the slot must not be used after that.
tu_hook_slot *tu_dbus_protocol_hook_connect(tu_dbus_protocol *p, tu_dbus_protocol_hook_t hook,
                                            tu_hook_priority_t prio, tu_hook_cb_t cb, void *data) {
    tu_assert(p);
    tu_assert(hook < TU_DBUS_PROTOCOL_HOOK_MAX);
    tu_assert(cb);

    return tu_hook_connect(&p->hooks[hook], prio, cb, data);
}

// Builds the D-Bus address of the server's socket for a server type. The caller frees the string;
// null means that the runtime path could not be determined.
char *tu_get_dbus_address_from_server_type(tu_server_type_t server_type) {
    const char *path = nullptr;
    char *runtime_path = nullptr;

    switch (server_type) {
        case TU_SERVER_TYPE_USER:
            runtime_path = tu_runtime_path("dbus-socket");
            if (!runtime_path)
                return nullptr;
            path = runtime_path;
            break;
        case TU_SERVER_TYPE_SYSTEM:
            path = SYSTEM_SOCKET;
            break;
        case TU_SERVER_TYPE_NONE:
            // Returns early because there is no socket path to escape, but still with allocated
            // memory, so callers can free the result in the same way.
            return tu_xstrdup("");
        default:
            tu_assert_not_reached();
    }

    // Characters with a meaning in D-Bus addresses must be escaped: a path /tmp/a b becomes
    // unix:path=/tmp/a%20b.
    char *escaped = dbus_address_escape_value(path);
    tu_assert_se(escaped);
    char *address = tu_sprintf_malloc("unix:path=%s", escaped);
    // Memory from libdbus goes back through dbus_free(), while the runtime path came from this
    // program's own allocator. Both are needed until the address has been formatted.
    dbus_free(escaped);
    tu_xfree(runtime_path);
    return address;
}
