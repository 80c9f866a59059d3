// The object registry over a peer-to-peer D-Bus server: client connections made with libdbus talk
// to a DBusServer whose accepted connections are driven by the same main loop and registered with
// the registry. Covered: dispatch of methods and properties, the error table, the introspection
// text, objects and interfaces coming and going, signal routing, extensions and the address of
// the control interface.

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/mainloop.h>
#include <tunra/xmalloc.h>

#include "core/client.h"
#include "core/core.h"
#include "core/dbus-util.h"
#include "core/protocol-dbus.h"
#include "core/shared.h"
#include "dbus_fixture.h"

namespace {

using tu_test::run_until;

// The player path carries two interfaces that both have a method called Play, and the getter path
// has an ordinary method called Get. These clashes let the tests see how a call is resolved when
// it names no interface.
constexpr const char PLAYER_PATH[] = "/org/test/player1";
constexpr const char GETTER_PATH[] = "/org/test/getter";

// What the handlers saw, in order: "<interface tag>.<what>" plus the userdata they were given.
struct journal {
    // note() appends to calls and userdata together, so entry i of both vectors belongs to the
    // same handler run.
    std::vector<std::string> calls;
    std::vector<void *> userdata;
    // Written by the Volume setter with the number it was sent. It stays 0 until a Set gets
    // through.
    uint32_t volume_set = 0;
};
// Handlers are plain functions whose userdata is the pointer registered with their interface, so
// they reach the journal through this global. SetUp points it at the fixture's log and TearDown
// clears it last. note() does not check for null, so a handler may run only between those two
// points.
journal *current_journal = nullptr;

void note(const char *what, void *userdata) {
    current_journal->calls.push_back(what);
    current_journal->userdata.push_back(userdata);
}

// Handlers answer with an empty reply unless they have something to say.
#define HANDLER(fn, tag)                                                                   \
    void fn(DBusConnection *c, DBusMessage *m, void *ud) {                                 \
        note(tag, ud);                                                                     \
        tu_dbus_send_empty_reply(c, m);                                                    \
    }

HANDLER(player_play, "Player.Play")
HANDLER(player_stop, "Player.Stop")
HANDLER(extra_play, "Extra.Play")
HANDLER(getter_get, "Getter.Get")

void name_get(DBusConnection *c, DBusMessage *m, void *ud) {
    note("Name.get", ud);
    const char *name = "Speakers";
    // For strings libdbus wants the address of the char pointer, not the pointer itself, so &name
    // is passed just as &v is for the numbers.
    tu_dbus_send_basic_variant_reply(c, m, DBUS_TYPE_STRING, &name);
}

void volume_get(DBusConnection *c, DBusMessage *m, void *ud) {
    note("Volume.get", ud);
    // A fixed answer, independent of what the setter recorded: after setting 77 a Get would still
    // return 100.
    uint32_t v = 100;
    tu_dbus_send_basic_variant_reply(c, m, DBUS_TYPE_UINT32, &v);
}

void volume_set(DBusConnection *c, DBusMessage *m, DBusMessageIter *iter, void *ud) {
    note("Volume.set", ud);
    // The iterator already stands on the value inside the variant, so it is read without
    // recursing. Reading straight into a uint32_t relies on the registry having matched the value
    // against the declared type "u". ErrorTable holds it to that by sending a string and expecting
    // no handler to run.
    dbus_message_iter_get_basic(iter, &current_journal->volume_set);
    tu_dbus_send_empty_reply(c, m);
}

// The value is ignored. The property exists to have a setter without a getter, so writing works
// while reading is refused.
void secret_set(DBusConnection *c, DBusMessage *m, DBusMessageIter *, void *ud) {
    note("Secret.set", ud);
    tu_dbus_send_empty_reply(c, m);
}

void level_get(DBusConnection *c, DBusMessage *m, void *ud) {
    note("Level.get", ud);
    int32_t v = -3;
    tu_dbus_send_basic_variant_reply(c, m, DBUS_TYPE_INT32, &v);
}

void player_get_all(DBusConnection *c, DBusMessage *m, void *ud) {
    note("Player.GetAll", ud);
    DBusMessage *reply = dbus_message_new_method_return(m);
    DBusMessageIter iter, dict;
    dbus_message_iter_init_append(reply, &iter);
    // The reply is one array whose elements are "{sv}" entries, which gives the signature a{sv}.
    // The array has to be closed before the message is sent, because an open container leaves the
    // message incomplete.
    dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "{sv}", &dict);
    uint32_t v = 100;
    tu_dbus_append_basic_variant_dict_entry(&dict, "Volume", DBUS_TYPE_UINT32, &v);
    dbus_message_iter_close_container(&iter, &dict);
    dbus_connection_send(c, reply, nullptr);
    // Sending takes a reference of its own for the outgoing queue, so the one from creating the
    // reply is dropped here.
    dbus_message_unref(reply);
}

void getter_get_all(DBusConnection *c, DBusMessage *m, void *ud) {
    note("Getter.GetAll", ud);
    tu_dbus_send_empty_reply(c, m);
}

// Only "in" arguments count towards the signature a call must have: Play expects 's' although "ok"
// of type b is listed too. Both directions show up in the introspection text.
const tu_dbus_arg_info play_args[] = {{"uri", "s", "in"}, {"ok", "b", "out"}};
// The number after an argument list is its length and must be kept in step by hand. A method
// without arguments uses null and 0.
const tu_dbus_method_handler player_methods[] = {
    {"Play", play_args, 2, player_play},
    {"Stop", nullptr, 0, player_stop},
};
// The four entries cover each combination of getter and setter: read only, both, write only and
// neither. A missing getter turns a Get into an access error, as a missing setter does for Set, so
// Hidden cannot be read.
const tu_dbus_property_handler player_properties[] = {
    {"Name", "s", name_get, nullptr},
    {"Volume", "u", volume_get, volume_set},
    {"Secret", "s", nullptr, secret_set},
    {"Hidden", "s", nullptr, nullptr},
};
// Signal arguments have no direction. With null here the introspection text leaves the direction
// attribute out.
const tu_dbus_arg_info changed_args[] = {{"what", "s", nullptr}, {"value", "u", nullptr}};
const tu_dbus_signal_info player_signals[] = {{"Changed", changed_args, 2}};
// The counts 2, 4 and 1 are the lengths of the method, property and signal tables. An entry added
// to a table without raising its count would not be covered by it.
const tu_dbus_interface_info player_iface = {
    "org.test.Player", player_methods, 2, player_properties, 4, player_get_all, player_signals, 1,
};

// This Play takes an 'i' where the player's takes an 's'. A call without an interface is matched
// by name to the first Play even so: sending 'i' is refused with "Expected 's'" and does not fall
// through to this one.
const tu_dbus_arg_info extra_play_args[] = {{"level", "i", "in"}};
const tu_dbus_method_handler extra_methods[] = {{"Play", extra_play_args, 1, extra_play}};
// There are no properties and no get-all callback, so a GetAll for this interface has to be
// answered by the registry itself.
const tu_dbus_interface_info extra_iface = {"org.test.Extra", extra_methods, 1, nullptr, 0, nullptr, nullptr, 0};

// One 's' goes in here, while a property read takes 'ss'. The argument types are thus enough to
// tell the two kinds of Get apart when the interface is left out.
const tu_dbus_arg_info getter_get_args[] = {{"key", "s", "in"}, {"value", "s", "out"}};
const tu_dbus_method_handler getter_methods[] = {{"Get", getter_get_args, 2, getter_get}};
const tu_dbus_property_handler getter_properties[] = {{"Level", "i", level_get, nullptr}};
const tu_dbus_interface_info getter_iface = {
    "org.test.Getter", getter_methods, 1, getter_properties, 1, getter_get_all, nullptr, 0,
};

// Compared byte for byte, so indentation, line ends and order count. Interfaces come in the order
// they were added, followed by the two standard ones. Hidden has neither getter nor setter and is
// listed as "write". A change to the player or extra tables above needs the matching change here.
const char PLAYER_INTROSPECTION[] =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
    "<node>\n"
    " <interface name=\"org.test.Player\">\n"
    "  <method name=\"Play\">\n"
    "   <arg name=\"uri\" type=\"s\" direction=\"in\"/>\n"
    "   <arg name=\"ok\" type=\"b\" direction=\"out\"/>\n"
    "  </method>\n"
    "  <method name=\"Stop\">\n"
    "  </method>\n"
    "  <property name=\"Name\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"Volume\" type=\"u\" access=\"readwrite\"/>\n"
    "  <property name=\"Secret\" type=\"s\" access=\"write\"/>\n"
    "  <property name=\"Hidden\" type=\"s\" access=\"write\"/>\n"
    "  <signal name=\"Changed\">\n"
    "   <arg name=\"what\" type=\"s\"/>\n"
    "   <arg name=\"value\" type=\"u\"/>\n"
    "  </signal>\n"
    " </interface>\n"
    " <interface name=\"org.test.Extra\">\n"
    "  <method name=\"Play\">\n"
    "   <arg name=\"level\" type=\"i\" direction=\"in\"/>\n"
    "  </method>\n"
    " </interface>\n"
    " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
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
    " </interface>\n"
    "</node>\n";

// A D-Bus server on the test's main loop. Accepted connections are wrapped and registered with
// the registry, each with a client of its own.
struct DBusProtocolTest : testing::Test {
    tu_mainloop *loop = nullptr;
    // Obtained from the loop, so it must not be used once the loop has been freed.
    tu_mainloop_api *api = nullptr;
    tu_core *core = nullptr;
    tu_dbus_protocol *protocol = nullptr;
    DBusServer *server = nullptr;
    std::string dir;
    journal log;

    // The server's end of one connection and the client object registered for it. Both are
    // released in TearDown.
    struct peer {
        tu_dbus_wrap_connection *server_side;
        tu_client *client;
    };
    // connect() waits for each connection to be accepted before it returns, so accepted[i] and
    // clients[i] are the two ends of the same connection.
    std::vector<peer> accepted;
    std::vector<tu_dbus_wrap_connection *> clients;

    // The tests compare the addresses of these, not their values. Each interface gets its own,
    // which shows whose userdata a handler was given.
    int ud_player = 1, ud_extra = 2, ud_getter = 3;

    // A failed assertion here skips the test body, but gtest still runs TearDown.
    void SetUp() override {
        current_journal = &log;
        loop = tu_mainloop_new();
        api = tu_mainloop_get_api(loop);
        core = tu_core_new(api, false, 0);
        ASSERT_TRUE(core);
        protocol = tu_dbus_protocol_get(core);

        // mkdtemp replaces the X's in place, so this has to be a writable array. Every test gets a
        // directory of its own and therefore a socket path that cannot collide with another
        // test's.
        char tmpl[] = "/tmp/tu-p2p-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        std::string address = "unix:path=" + dir + "/socket";
        DBusError error;
        dbus_error_init(&error);
        server = dbus_server_listen(address.c_str(), &error);
        ASSERT_TRUE(server) << error.message;
        // libdbus does no polling itself. It reports the descriptors it wants watched through
        // these three callbacks, and the fixture turns them into main loop events.
        ASSERT_TRUE(dbus_server_set_watch_functions(server, add_watch, remove_watch, toggle_watch, this, nullptr));
        dbus_server_set_new_connection_function(server, new_connection, this, nullptr);
    }

    // The order matters: clients go first, then the accepted connections, then whatever objects
    // are left, and only then the registry, which asserts that it is empty when its last reference
    // goes. The core outlives the registry, and the loop outlives everything that holds events on
    // it.
    void TearDown() override {
        for (tu_dbus_wrap_connection *c : clients)
            tu_dbus_wrap_connection_free(c);
        for (peer &p : accepted) {
            // Unregistering needs the connection, which is fetched from the wrapper, so it comes
            // before the wrapper is freed.
            tu_dbus_protocol_unregister_connection(protocol, tu_dbus_wrap_connection_get(p.server_side));
            tu_dbus_wrap_connection_free(p.server_side);
            tu_client_free(p.client);
        }
        // Tries all six pairs of path and interface without knowing which ones the test left
        // behind. Removing a pair that is not there just returns -1, and the result is ignored.
        for (const char *path : {PLAYER_PATH, GETTER_PATH})
            for (const char *iface : {"org.test.Player", "org.test.Extra", "org.test.Getter"})
                tu_dbus_protocol_remove_interface(protocol, path, iface);
        tu_dbus_protocol_unref(protocol);
        // The server is null if SetUp stopped before or while listening.
        if (server) {
            dbus_server_disconnect(server);
            dbus_server_unref(server);
        }
        std::string sock = dir + "/socket";
        // rmdir works only on an empty directory, so the socket file has to go first.
        unlink(sock.c_str());
        rmdir(dir.c_str());
        tu_core_unref(core);
        tu_mainloop_free(loop);
        current_journal = nullptr;
    }

    // Translates the loop's event bits into libdbus watch flags. The watch itself is the event's
    // userdata, set in add_watch.
    static void watch_cb(tu_mainloop_api *, tu_io_event *, int, tu_io_event_flags_t events, void *ud) {
        unsigned flags = 0;
        if (events & TU_IO_EVENT_INPUT)
            flags |= DBUS_WATCH_READABLE;
        if (events & TU_IO_EVENT_OUTPUT)
            flags |= DBUS_WATCH_WRITABLE;
        dbus_watch_handle(static_cast<DBusWatch *>(ud), flags);
    }
    // A disabled watch keeps its event but listens for nothing. An enabled one is polled for input
    // if it has the readable flag, and for output otherwise.
    static tu_io_event_flags_t flags_of(DBusWatch *w) {
        if (!dbus_watch_get_enabled(w))
            return TU_IO_EVENT_NULL;
        return (dbus_watch_get_flags(w) & DBUS_WATCH_READABLE) ? TU_IO_EVENT_INPUT : TU_IO_EVENT_OUTPUT;
    }
    static dbus_bool_t add_watch(DBusWatch *w, void *ud) {
        auto *self = static_cast<DBusProtocolTest *>(ud);
        // The loop event is kept as the watch's data, which is where remove_watch and toggle_watch
        // find it again. No free function is given, because remove_watch frees the event itself.
        dbus_watch_set_data(w, self->api->io_new(self->api, dbus_watch_get_unix_fd(w), flags_of(w), watch_cb, w),
                            nullptr);
        return TRUE;
    }
    static void remove_watch(DBusWatch *w, void *ud) {
        if (auto *e = static_cast<tu_io_event *>(dbus_watch_get_data(w)))
            static_cast<DBusProtocolTest *>(ud)->api->io_free(e);
        // Clearing the data keeps a freed event from being found through the watch again.
        dbus_watch_set_data(w, nullptr, nullptr);
    }
    // The watch's enabled state has already changed when this is called, so working out the flags
    // again is enough. The event is reused, not replaced.
    static void toggle_watch(DBusWatch *w, void *ud) {
        static_cast<DBusProtocolTest *>(ud)->api->io_enable(static_cast<tu_io_event *>(dbus_watch_get_data(w)),
                                                           flags_of(w));
    }
    // Called by libdbus while the main loop handles the listening socket, which is why connect()
    // must run the loop for a connection to be accepted.
    static void new_connection(DBusServer *, DBusConnection *conn, void *ud) {
        auto *self = static_cast<DBusProtocolTest *>(ud);
        tu_client_new_data data;
        tu_client_new_data_init(&data);
        data.driver = __FILE__;
        tu_client *client = tu_client_new(self->core, &data);
        tu_client_new_data_done(&data);
        tu_dbus_wrap_connection *w = tu_dbus_wrap_connection_new_from_existing(self->api, true, conn);
        // A failure is recorded without leaving the function, so the pair still gets into accepted
        // and is freed in TearDown.
        EXPECT_EQ(tu_dbus_protocol_register_connection(self->protocol, conn, client), 0);
        // Pushed last: connect() waits for the size of this vector, so once it sees the new entry
        // the connection is already registered.
        self->accepted.push_back({w, client});
    }

    // A new client connection; returns once the server has accepted and registered it.
    DBusConnection *connect() {
        DBusError error;
        dbus_error_init(&error);
        std::string address = "unix:path=" + dir + "/socket";
        // A private connection is always a new one. The shared kind could hand back the same
        // connection for the same address, and tests with two clients need two.
        DBusConnection *c = dbus_connection_open_private(address.c_str(), &error);
        EXPECT_TRUE(c) << error.message;
        if (!c)
            return nullptr;
        clients.push_back(tu_dbus_wrap_connection_new_from_existing(api, true, c));
        // Gives up the reference from opening. From here the returned pointer is borrowed: the
        // wrapper in clients keeps it going until TearDown, and callers must not unref it.
        dbus_connection_unref(c);
        // The second call, for example, has two clients and runs the loop until two connections
        // are accepted.
        size_t want = clients.size();
        run_until(loop, [&] { return accepted.size() == want; });
        return c;
    }

    // The index follows the order of the connect() calls: 0 is the server's end of the first
    // client.
    DBusConnection *server_side(size_t i) { return tu_dbus_wrap_connection_get(accepted[i].server_side); }

    // Player is added before Extra on the shared path. Both the choice of Play without an
    // interface and the order in the introspection text depend on that. The assertions only leave
    // this helper, not the test that called it.
    void add_all() {
        ASSERT_EQ(tu_dbus_protocol_add_interface(protocol, PLAYER_PATH, &player_iface, &ud_player), 0);
        ASSERT_EQ(tu_dbus_protocol_add_interface(protocol, PLAYER_PATH, &extra_iface, &ud_extra), 0);
        ASSERT_EQ(tu_dbus_protocol_add_interface(protocol, GETTER_PATH, &getter_iface, &ud_getter), 0);
    }

    // Callers build the message in place and keep no pointer to it, so they release just the
    // reply.
    DBusMessage *roundtrip(DBusConnection *c, DBusMessage *m) { return tu_test::call(loop, c, m); }

    // Returns the XML, "error <name>" for an error reply, or an empty string if there is no usable
    // reply. With a null iface the call carries no interface. No destination is set because there
    // is no bus between the two ends.
    std::string introspect(DBusConnection *c, const char *path, const char *iface) {
        DBusMessage *r = roundtrip(c, dbus_message_new_method_call(nullptr, path, iface, "Introspect"));
        const char *xml = nullptr;
        std::string out;
        // The string belongs to the reply, so it is copied into out before the reply is released
        // below.
        if (r && dbus_message_get_args(r, nullptr, DBUS_TYPE_STRING, &xml, DBUS_TYPE_INVALID))
            out = xml;
        else if (r && dbus_message_get_type(r) == DBUS_MESSAGE_TYPE_ERROR)
            out = std::string("error ") + dbus_message_get_error_name(r);
        if (r)
            dbus_message_unref(r);
        return out;
    }
};

// A call description: path, interface (may be null), member and the arguments as "s:text",
// "u:7", "i:-1" or "v<type>:<value>" for a variant.
struct call_desc {
    const char *path, *iface, *member;
    std::vector<std::string> args;
};

// Turns the text form into a message. "vu:77" starts with 'v', so the type is 'u' and the value
// "77": a variant of signature "u" is opened, the number goes into it, and it is closed. "s:"
// gives an empty string. The caller owns the result.
DBusMessage *build(const call_desc &d) {
    DBusMessage *m = dbus_message_new_method_call(nullptr, d.path, d.iface, d.member);
    DBusMessageIter iter;
    dbus_message_iter_init_append(m, &iter);
    for (const std::string &a : d.args) {
        bool variant = a[0] == 'v';
        char type = variant ? a[1] : a[0];
        // Cuts at the first colon, so a value may contain colons of its own.
        std::string value = a.substr(a.find(':') + 1);
        // Values go straight into the message or, for a variant, into the container opened below.
        // The appending code is the same for both.
        DBusMessageIter v, *target = &iter;
        char sig[2] = {type, 0};
        if (variant) {
            dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, sig, &v);
            target = &v;
        }
        if (type == 's') {
            const char *s = value.c_str();
            dbus_message_iter_append_basic(target, DBUS_TYPE_STRING, &s);
        } else if (type == 'u') {
            uint32_t u = (uint32_t) strtoul(value.c_str(), nullptr, 10);
            dbus_message_iter_append_basic(target, DBUS_TYPE_UINT32, &u);
        } else {
            // Every letter other than 's' and 'u' ends up here and is appended as an int32. A new
            // type needs its own branch, or the variant's signature and its content would
            // disagree.
            int32_t i = (int32_t) strtol(value.c_str(), nullptr, 10);
            dbus_message_iter_append_basic(target, DBUS_TYPE_INT32, &i);
        }
        if (variant)
            dbus_message_iter_close_container(&iter, &v);
    }
    return m;
}

constexpr const char PROPS[] = "org.freedesktop.DBus.Properties";

// Calls that reach a handler: which one ran, with the userdata of its interface.
TEST_F(DBusProtocolTest, CallsReachTheirHandlers) {
    add_all();
    DBusConnection *c = connect();
    ASSERT_TRUE(c);

    // Each row gives the call, the one handler expected to run, the userdata it should get and the
    // signature of the reply. An empty interface name in a property call means that the property
    // is looked for without naming its interface, as in the rows with "s:".
    struct row {
        call_desc call;
        const char *handler;
        int *userdata;
        const char *reply_signature;
    } rows[] = {
        {{PLAYER_PATH, "org.test.Player", "Play", {"s:song"}}, "Player.Play", &ud_player, ""},
        {{PLAYER_PATH, nullptr, "Play", {"s:song"}}, "Player.Play", &ud_player, ""},  // first interface wins
        {{PLAYER_PATH, "org.test.Extra", "Play", {"i:5"}}, "Extra.Play", &ud_extra, ""},
        {{PLAYER_PATH, nullptr, "Stop", {}}, "Player.Stop", &ud_player, ""},
        {{PLAYER_PATH, PROPS, "Get", {"s:org.test.Player", "s:Name"}}, "Name.get", &ud_player, "v"},
        {{PLAYER_PATH, PROPS, "Get", {"s:", "s:Volume"}}, "Volume.get", &ud_player, "v"},
        {{PLAYER_PATH, nullptr, "Get", {"s:org.test.Player", "s:Volume"}}, "Volume.get", &ud_player, "v"},
        {{PLAYER_PATH, PROPS, "Set", {"s:org.test.Player", "s:Volume", "vu:77"}}, "Volume.set", &ud_player, ""},
        {{PLAYER_PATH, PROPS, "Set", {"s:", "s:Secret", "vs:x"}}, "Secret.set", &ud_player, ""},
        {{PLAYER_PATH, PROPS, "GetAll", {"s:"}}, "Player.GetAll", &ud_player, "a{sv}"},
        {{PLAYER_PATH, nullptr, "GetAll", {"s:org.test.Player"}}, "Player.GetAll", &ud_player, "a{sv}"},
        // An ordinary method named Get wins over the property read without an interface...
        {{GETTER_PATH, nullptr, "Get", {"s:key"}}, "Getter.Get", &ud_getter, ""},
        // ...but not when its arguments do not fit, nor on the Properties interface.
        {{GETTER_PATH, nullptr, "Get", {"s:org.test.Getter", "s:Level"}}, "Level.get", &ud_getter, "v"},
        {{GETTER_PATH, PROPS, "Get", {"s:org.test.Getter", "s:Level"}}, "Level.get", &ud_getter, "v"},
    };

    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.call.iface ? r.call.iface : "(none)") + " " + r.call.member);
        // Cleared for each row, so comparing with one-element vectors also proves that the handler
        // ran exactly once and no other did.
        log.calls.clear();
        log.userdata.clear();
        DBusMessage *reply = roundtrip(c, build(r.call));
        ASSERT_TRUE(reply);
        // Only an error reply has an error name. The check keeps the error text from being asked
        // for on a reply that is not an error.
        EXPECT_EQ(dbus_message_get_type(reply), DBUS_MESSAGE_TYPE_METHOD_RETURN)
            << (dbus_message_get_error_name(reply) ? tu_dbus_get_error_message(reply) : "");
        EXPECT_STREQ(dbus_message_get_signature(reply), r.reply_signature);
        EXPECT_EQ(log.calls, std::vector<std::string>{r.handler});
        EXPECT_EQ(log.userdata, std::vector<void *>{r.userdata});
        dbus_message_unref(reply);
    }
}

// GetAll of an interface without properties or get-all callback is an empty dictionary, and the
// setter receives the value itself.
TEST_F(DBusProtocolTest, EmptyGetAllAndSetValue) {
    add_all();
    DBusConnection *c = connect();
    ASSERT_TRUE(c);

    DBusMessage *r = roundtrip(c, build({PLAYER_PATH, PROPS, "GetAll", {"s:org.test.Extra"}}));
    ASSERT_TRUE(r);
    EXPECT_STREQ(dbus_message_get_signature(r), "a{sv}");
    DBusMessageIter it, dict;
    dbus_message_iter_init(r, &it);
    dbus_message_iter_recurse(&it, &dict);
    // An iterator that has no type right after entering the array means that the dictionary has no
    // entries.
    EXPECT_EQ(dbus_message_iter_get_arg_type(&dict), DBUS_TYPE_INVALID);
    dbus_message_unref(r);
    // No handler was involved: the registry made this reply on its own.
    EXPECT_TRUE(log.calls.empty());

    r = roundtrip(c, build({PLAYER_PATH, PROPS, "Set", {"s:org.test.Player", "s:Volume", "vu:77"}}));
    dbus_message_unref(r);
    EXPECT_EQ(log.volume_set, 77u);
}

// Every refusal with its exact error name and text, and no handler reached. A call naming the
// interface is checked against the method's argument types like one that does not.
TEST_F(DBusProtocolTest, ErrorTable) {
    add_all();
    DBusConnection *c = connect();
    ASSERT_TRUE(c);

    const char *NO_IFACE = "org.Ombrix.Core1.NoSuchInterfaceError";
    const char *NO_PROP = "org.Ombrix.Core1.NoSuchPropertyError";
    // The rows also fix what is checked first. An unknown member of Introspectable is reported as
    // a missing interface, but one of Properties as a missing method. An interface without
    // properties, such as Extra, gives a missing property and not a missing interface.
    struct row {
        call_desc call;
        const char *name, *text;
    } rows[] = {
        {{PLAYER_PATH, "org.test.Nope", "Foo", {}}, NO_IFACE, "No such interface: org.test.Nope"},
        {{PLAYER_PATH, "org.freedesktop.DBus.Introspectable", "Foo", {}}, NO_IFACE,
         "No such interface: org.freedesktop.DBus.Introspectable"},
        {{PLAYER_PATH, "org.test.Player", "Pause", {}}, DBUS_ERROR_UNKNOWN_METHOD, "No such method: Pause"},
        {{PLAYER_PATH, nullptr, "Pause", {}}, DBUS_ERROR_UNKNOWN_METHOD, "No such method: Pause"},
        {{PLAYER_PATH, nullptr, "Play", {"i:1"}}, DBUS_ERROR_INVALID_ARGS,
         "Invalid signature for method Play: 'i'. Expected 's'."},
        {{PLAYER_PATH, "org.test.Player", "Play", {"i:1"}}, DBUS_ERROR_INVALID_ARGS,
         "Invalid signature for method Play: 'i'. Expected 's'."},
        {{PLAYER_PATH, "org.test.Player", "Play", {}}, DBUS_ERROR_INVALID_ARGS,
         "Invalid signature for method Play: ''. Expected 's'."},
        {{PLAYER_PATH, "org.test.Player", "Stop", {"s:now"}}, DBUS_ERROR_INVALID_ARGS,
         "Invalid signature for method Stop: 's'. Expected ''."},
        {{PLAYER_PATH, PROPS, "Get", {"s:org.test.Player"}}, DBUS_ERROR_INVALID_ARGS,
         "Invalid signature for method Get: 's'. Expected 'ss'."},
        {{PLAYER_PATH, PROPS, "Set", {"s:org.test.Player", "s:Volume", "u:1"}}, DBUS_ERROR_INVALID_ARGS,
         "Invalid signature for method Set: 'ssu'. Expected 'ssv'."},
        {{PLAYER_PATH, PROPS, "GetAll", {}}, DBUS_ERROR_INVALID_ARGS,
         "Invalid signature for method GetAll: ''. Expected 's'."},
        {{PLAYER_PATH, PROPS, "GetAll", {"s:org.test.Nope"}}, NO_IFACE, "No such property interface: org.test.Nope"},
        {{PLAYER_PATH, PROPS, "Get", {"s:org.test.Nope", "s:Name"}}, NO_IFACE,
         "No such property interface: org.test.Nope"},
        {{PLAYER_PATH, PROPS, "Set", {"s:org.test.Nope", "s:Name", "vs:x"}}, NO_IFACE,
         "No such property interface: org.test.Nope"},
        {{PLAYER_PATH, PROPS, "Get", {"s:org.test.Player", "s:Nope"}}, NO_PROP, "No such property: Nope"},
        {{PLAYER_PATH, PROPS, "Get", {"s:", "s:Nope"}}, NO_PROP, "No such property: Nope"},
        {{PLAYER_PATH, PROPS, "Get", {"s:org.test.Extra", "s:Name"}}, NO_PROP, "No such property: Name"},
        {{PLAYER_PATH, PROPS, "Get", {"s:org.test.Player", "s:Secret"}}, DBUS_ERROR_ACCESS_DENIED,
         "Get access denied for property Secret"},
        {{PLAYER_PATH, PROPS, "Get", {"s:", "s:Hidden"}}, DBUS_ERROR_ACCESS_DENIED,
         "Get access denied for property Hidden"},
        {{PLAYER_PATH, PROPS, "Set", {"s:org.test.Player", "s:Name", "vs:x"}}, DBUS_ERROR_ACCESS_DENIED,
         "Set access denied for property Name"},
        // The type is checked before the access.
        {{PLAYER_PATH, PROPS, "Set", {"s:org.test.Player", "s:Name", "vi:1"}}, DBUS_ERROR_INVALID_ARGS,
         "Invalid signature for property Name: 'i'. Expected 's'."},
        {{PLAYER_PATH, PROPS, "Set", {"s:", "s:Volume", "vs:loud"}}, DBUS_ERROR_INVALID_ARGS,
         "Invalid signature for property Volume: 's'. Expected 'u'."},
        {{PLAYER_PATH, PROPS, "Frobnicate", {}}, DBUS_ERROR_UNKNOWN_METHOD, "No such method: Frobnicate"},
        {{GETTER_PATH, nullptr, "Get", {"i:1"}}, DBUS_ERROR_INVALID_ARGS,
         "Invalid signature for method Get: 'i'. Expected 'ss'."},
    };

    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.call.iface ? r.call.iface : "(none)") + " " + r.call.member);
        DBusMessage *reply = roundtrip(c, build(r.call));
        ASSERT_TRUE(reply);
        // Stops at once if a call got through, since the name and text below exist only on an
        // error.
        ASSERT_EQ(dbus_message_get_type(reply), DBUS_MESSAGE_TYPE_ERROR);
        EXPECT_STREQ(dbus_message_get_error_name(reply), r.name);
        EXPECT_STREQ(tu_dbus_get_error_message(reply), r.text);
        dbus_message_unref(reply);
    }
    // The log is not cleared between rows, so a handler reached by any of them shows up here. The
    // first entry is read only if the check fails, when there is at least one.
    EXPECT_TRUE(log.calls.empty()) << log.calls[0];
}

// The text is the same whether or not the call names the Introspectable interface.
TEST_F(DBusProtocolTest, IntrospectionText) {
    add_all();
    DBusConnection *c = connect();
    ASSERT_TRUE(c);

    EXPECT_EQ(introspect(c, PLAYER_PATH, "org.freedesktop.DBus.Introspectable"), PLAYER_INTROSPECTION);
    EXPECT_EQ(introspect(c, PLAYER_PATH, nullptr), PLAYER_INTROSPECTION);

    // Removing an interface rewrites the text.
    ASSERT_EQ(tu_dbus_protocol_remove_interface(protocol, PLAYER_PATH, "org.test.Player"), 0);
    std::string without = introspect(c, PLAYER_PATH, nullptr);
    EXPECT_EQ(without.find("org.test.Player"), std::string::npos);
    // What remains must still begin with Extra's own method, so the removal took out the right
    // block.
    EXPECT_NE(without.find(" <interface name=\"org.test.Extra\">\n  <method name=\"Play\">\n"), std::string::npos);
}

// Objects exist while they have an interface: a duplicate interface changes nothing, unknown
// removals are refused, a connection made later sees every object, and the last interface takes
// the path off every connection (libdbus then answers Introspect itself, with no interface).
TEST_F(DBusProtocolTest, ObjectsAndConnectionsComeAndGo) {
    // The client connects between the two additions. It has to be given an object that already
    // exists as well as an interface added to that object later.
    ASSERT_EQ(tu_dbus_protocol_add_interface(protocol, PLAYER_PATH, &player_iface, &ud_player), 0);
    DBusConnection *early = connect();
    ASSERT_TRUE(early);
    ASSERT_EQ(tu_dbus_protocol_add_interface(protocol, PLAYER_PATH, &extra_iface, &ud_extra), 0);
    std::string before = introspect(early, PLAYER_PATH, nullptr);
    EXPECT_EQ(before, PLAYER_INTROSPECTION);

    // A different address from ud_player. Had the refused duplicate replaced the first
    // registration, the Stop call below would log this pointer instead.
    int other = 9;
    EXPECT_EQ(tu_dbus_protocol_add_interface(protocol, PLAYER_PATH, &player_iface, &other), -1);
    EXPECT_EQ(introspect(early, PLAYER_PATH, nullptr), before);
    DBusMessage *r = roundtrip(early, build({PLAYER_PATH, nullptr, "Stop", {}}));
    dbus_message_unref(r);
    EXPECT_EQ(log.userdata, std::vector<void *>{&ud_player});  // the first copy is still the one

    // The two refusals differ: here the path is unknown, and on the next line the path exists but
    // the interface does not.
    EXPECT_EQ(tu_dbus_protocol_remove_interface(protocol, "/org/test/none", "org.test.Player"), -1);
    EXPECT_EQ(tu_dbus_protocol_remove_interface(protocol, PLAYER_PATH, "org.test.Nope"), -1);

    DBusConnection *late = connect();
    ASSERT_TRUE(late);
    EXPECT_EQ(introspect(late, PLAYER_PATH, nullptr), PLAYER_INTROSPECTION);

    // Registering a connection twice is refused even with another client, and the lookup below
    // shows that the first client stays attached.
    EXPECT_EQ(tu_dbus_protocol_register_connection(protocol, server_side(0), accepted[1].client), -1);
    EXPECT_EQ(tu_dbus_protocol_get_client(protocol, server_side(0)), accepted[0].client);
    EXPECT_EQ(tu_dbus_protocol_get_client(protocol, server_side(1)), accepted[1].client);

    // Extra still holds the object after this call. Only the next removal takes the path away.
    ASSERT_EQ(tu_dbus_protocol_remove_interface(protocol, PLAYER_PATH, "org.test.Player"), 0);
    ASSERT_EQ(tu_dbus_protocol_remove_interface(protocol, PLAYER_PATH, "org.test.Extra"), 0);
    log.calls.clear();
    for (DBusConnection *c : {early, late}) {
        std::string gone = introspect(c, PLAYER_PATH, nullptr);
        EXPECT_EQ(gone.find("<interface"), std::string::npos) << gone;
        r = roundtrip(c, build({PLAYER_PATH, nullptr, "Stop", {}}));
        ASSERT_TRUE(r);
        // With the path gone nobody handles the call, so the caller gets an error and, as checked
        // after the loop, no handler runs.
        EXPECT_EQ(dbus_message_get_type(r), DBUS_MESSAGE_TYPE_ERROR);
        dbus_message_unref(r);
    }
    EXPECT_TRUE(log.calls.empty());

    // Objects added after a connection was unregistered are not offered on it.
    ASSERT_EQ(tu_dbus_protocol_unregister_connection(protocol, server_side(1)), 0);
    EXPECT_EQ(tu_dbus_protocol_unregister_connection(protocol, server_side(1)), -1);
    EXPECT_EQ(tu_dbus_protocol_get_client(protocol, server_side(1)), nullptr);
    // The object comes back while only the early connection is registered, so the late one must
    // not see it. Registering the late one again offers it the objects that exist by then.
    ASSERT_EQ(tu_dbus_protocol_add_interface(protocol, PLAYER_PATH, &player_iface, &ud_player), 0);
    EXPECT_NE(introspect(early, PLAYER_PATH, nullptr).find("org.test.Player"), std::string::npos);
    EXPECT_EQ(introspect(late, PLAYER_PATH, nullptr).find("<interface"), std::string::npos);
    ASSERT_EQ(tu_dbus_protocol_register_connection(protocol, server_side(1), accepted[1].client), 0);
    EXPECT_NE(introspect(late, PLAYER_PATH, nullptr).find("org.test.Player"), std::string::npos);
}

struct signal_log {
    std::vector<std::string> seen;  // "path interface.member"

    static DBusHandlerResult filter(DBusConnection *, DBusMessage *m, void *ud) {
        // Anything that is not a signal is passed on, so that libdbus deals with it as usual.
        if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_SIGNAL)
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        static_cast<signal_log *>(ud)->seen.push_back(std::string(dbus_message_get_path(m)) + " " +
                                                      dbus_message_get_interface(m) + "." +
                                                      dbus_message_get_member(m));
        return DBUS_HANDLER_RESULT_HANDLED;
    }
};

// Signals reach exactly the connections that listen for them, on the paths they named.
TEST_F(DBusProtocolTest, SignalRouting) {
    add_all();
    DBusConnection *a = connect();
    DBusConnection *b = connect();
    ASSERT_TRUE(a && b);
    signal_log la, lb;
    ASSERT_TRUE(dbus_connection_add_filter(a, signal_log::filter, &la, nullptr));
    ASSERT_TRUE(dbus_connection_add_filter(b, signal_log::filter, &lb, nullptr));
    // a connected first and b second, so sa and sb are the server's ends of a and b. Listeners are
    // set on the server's end, while the filters sit on the client's.
    DBusConnection *sa = server_side(0), *sb = server_side(1);

    // Sends every signal of the list, then makes a call on each client: the replies come after the
    // signals on the same connections, so afterwards everything sent has been seen.
    auto send_all = [&](std::vector<std::pair<const char *, const char *>> signals) {
        la.seen.clear();
        lb.seen.clear();
        for (auto &[path, member] : signals) {
            DBusMessage *s = dbus_message_new_signal(path, "org.test.Player", member);
            tu_dbus_protocol_send_signal(protocol, s);
            // send_signal leaves the caller's reference alone, so it is released here.
            dbus_message_unref(s);
        }
        // The XML is not looked at. The call serves as a barrier, because messages on one
        // connection arrive in the order they were sent.
        introspect(a, PLAYER_PATH, nullptr);
        introspect(b, PLAYER_PATH, nullptr);
    };
    // Three paths with the same signal, plus another signal on the first path, so that filtering
    // by path and by name can be told apart.
    const std::vector<std::pair<const char *, const char *>> all = {
        {"/a", "Changed"}, {"/b", "Changed"}, {"/c", "Changed"}, {"/a", "Other"}};

    // Without a listener nothing is delivered, even though both connections are registered.
    send_all(all);
    EXPECT_TRUE(la.seen.empty());
    EXPECT_TRUE(lb.seen.empty());

    char p_a[] = "/a", p_b[] = "/b", p_c[] = "/c";
    char *ab[] = {p_a, p_b};
    char *c_only[] = {p_c};
    // Named signal on two paths: of the four, /a and /b Changed pass, /c has the wrong path and
    // Other the wrong name.
    tu_dbus_protocol_add_signal_listener(protocol, sa, "org.test.Player.Changed", ab, 2);
    // A null signal name listens for all signals, here limited to /c.
    tu_dbus_protocol_add_signal_listener(protocol, sb, nullptr, c_only, 1);
    send_all(all);
    EXPECT_EQ(la.seen, (std::vector<std::string>{"/a org.test.Player.Changed", "/b org.test.Player.Changed"}));
    EXPECT_EQ(lb.seen, (std::vector<std::string>{"/c org.test.Player.Changed"}));

    // Listening for all signals drops the per-signal entries: once a listener for another signal
    // ends the listening for all, Changed is not heard any more.
    tu_dbus_protocol_add_signal_listener(protocol, sa, nullptr, nullptr, 0);
    // An empty path list means every path. For sb this also ends the listening for all signals on
    // /c, so just Other on /a is left to hear.
    tu_dbus_protocol_add_signal_listener(protocol, sb, "org.test.Player.Other", nullptr, 0);
    send_all(all);
    EXPECT_EQ(la.seen.size(), 4u);
    EXPECT_EQ(lb.seen, (std::vector<std::string>{"/a org.test.Player.Other"}));

    tu_dbus_protocol_add_signal_listener(protocol, sa, "org.test.Player.Other", nullptr, 0);
    send_all(all);
    EXPECT_EQ(la.seen, (std::vector<std::string>{"/a org.test.Player.Other"}));

    // Removing one named listener leaves the others.
    tu_dbus_protocol_add_signal_listener(protocol, sa, "org.test.Player.Changed", c_only, 1);
    // sa now listens for Other and for Changed on /c. Taking Other away leaves Changed, and
    // removing a name that was not listened for does nothing.
    tu_dbus_protocol_remove_signal_listener(protocol, sa, "org.test.Player.Other");
    tu_dbus_protocol_remove_signal_listener(protocol, sa, "org.test.Player.Unknown");
    send_all(all);
    EXPECT_EQ(la.seen, (std::vector<std::string>{"/c org.test.Player.Changed"}));

    // A null name removes all listeners of the connection.
    tu_dbus_protocol_remove_signal_listener(protocol, sa, nullptr);
    tu_dbus_protocol_remove_signal_listener(protocol, sb, nullptr);
    send_all(all);
    EXPECT_TRUE(la.seen.empty());
    EXPECT_TRUE(lb.seen.empty());

    // The filters point at logs on this function's stack, while the connections last until
    // TearDown, so they are removed before the logs go away.
    dbus_connection_remove_filter(a, signal_log::filter, &la);
    dbus_connection_remove_filter(b, signal_log::filter, &lb);
}

// The hook passes the extension's name as call data. The slot data is the vector given when
// connecting, so one function serves both hooks.
tu_hook_result_t record_extension(void *, void *call_data, void *slot_data) {
    static_cast<std::vector<std::string> *>(slot_data)->push_back(static_cast<const char *>(call_data));
    return TU_HOOK_OK;
}

TEST_F(DBusProtocolTest, Extensions) {
    std::vector<std::string> registered, unregistered;
    tu_dbus_protocol_hook_connect(protocol, TU_DBUS_PROTOCOL_HOOK_EXTENSION_REGISTERED, TU_HOOK_NORMAL,
                                  record_extension, &registered);
    tu_dbus_protocol_hook_connect(protocol, TU_DBUS_PROTOCOL_HOOK_EXTENSION_UNREGISTERED, TU_HOOK_NORMAL,
                                  record_extension, &unregistered);

    // Starts at a value that cannot be right, to show that the count is written even when null is
    // returned.
    unsigned n = 99;
    EXPECT_EQ(tu_dbus_protocol_get_extensions(protocol, &n), nullptr);
    EXPECT_EQ(n, 0u);

    EXPECT_EQ(tu_dbus_protocol_register_extension(protocol, "org.test.ext.b"), 0);
    EXPECT_EQ(tu_dbus_protocol_register_extension(protocol, "org.test.ext.a"), 0);
    EXPECT_EQ(tu_dbus_protocol_register_extension(protocol, "org.test.ext.b"), -1);
    // Two entries after three calls: the refused duplicate does not fire the hook.
    EXPECT_EQ(registered, (std::vector<std::string>{"org.test.ext.b", "org.test.ext.a"}));

    // Names come in the order of registration, not sorted. The array belongs to the caller and is
    // freed below, but the strings in it are not.
    const char **names = tu_dbus_protocol_get_extensions(protocol, &n);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(names[0], "org.test.ext.b");
    EXPECT_STREQ(names[1], "org.test.ext.a");
    tu_xfree(names);

    EXPECT_EQ(tu_dbus_protocol_unregister_extension(protocol, "org.test.ext.none"), -1);
    EXPECT_EQ(tu_dbus_protocol_unregister_extension(protocol, "org.test.ext.b"), 0);
    EXPECT_EQ(tu_dbus_protocol_unregister_extension(protocol, "org.test.ext.a"), 0);
    // The failed removal of the unknown name fired no hook either.
    EXPECT_EQ(unregistered, (std::vector<std::string>{"org.test.ext.b", "org.test.ext.a"}));
}

// One registry per core, found under "dbus-protocol" until its last reference goes; it refuses to
// end while anything is still registered.
TEST_F(DBusProtocolTest, SharedPerCore) {
    EXPECT_EQ(tu_shared_get(core, "dbus-protocol"), protocol);
    // Gets the same object with one more reference. The matching unref drops only that one, so the
    // entry is still found afterwards.
    tu_dbus_protocol *again = tu_dbus_protocol_get(core);
    EXPECT_EQ(again, protocol);
    tu_dbus_protocol_unref(again);
    EXPECT_EQ(tu_shared_get(core, "dbus-protocol"), protocol);

    ASSERT_EQ(tu_dbus_protocol_add_interface(protocol, PLAYER_PATH, &player_iface, &ud_player), 0);
    // The statement runs in a child process, so the registry dies there and this process keeps its
    // reference. The parentheses are escaped because the text is a regular expression.
    EXPECT_DEATH(tu_dbus_protocol_unref(protocol), "Assertion 'p->objects.empty\\(\\)' failed");
    // The object has to go before the next check, so that an extension alone is what keeps the
    // registry from ending.
    ASSERT_EQ(tu_dbus_protocol_remove_interface(protocol, PLAYER_PATH, "org.test.Player"), 0);
    ASSERT_EQ(tu_dbus_protocol_register_extension(protocol, "org.test.ext"), 0);
    EXPECT_DEATH(tu_dbus_protocol_unref(protocol), "Assertion 'tu_idxset_isempty\\(p->extensions\\)' failed");
    // Leaves the registry empty again, as its final unref in TearDown requires.
    ASSERT_EQ(tu_dbus_protocol_unregister_extension(protocol, "org.test.ext"), 0);

    // A fresh core gets a registry of its own, and ending it clears the entry.
    tu_core *other = tu_core_new(api, false, 0);
    tu_dbus_protocol *q = tu_dbus_protocol_get(other);
    EXPECT_NE(q, protocol);
    // This was the only reference, so the registry ends here. Its core is released after the
    // lookup below.
    tu_dbus_protocol_unref(q);
    EXPECT_EQ(tu_shared_get(other, "dbus-protocol"), nullptr);
    tu_core_unref(other);
}

TEST(DBusAddress, FromServerType) {
    // The space and the comma are there on purpose: they have to be escaped in a D-Bus address and
    // turn into %20 and %2c.
    char tmpl[] = "/tmp/tu dbus,addr-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string dir = tmpl;
    // The six characters chosen by mkdtemp. They are cut out to build the expected address and
    // need no escaping themselves.
    std::string suffix = dir.substr(strlen("/tmp/tu dbus,addr-"));
    setenv("TUNRA_RUNTIME_PATH", tmpl, 1);

    char *user = tu_get_dbus_address_from_server_type(TU_SERVER_TYPE_USER);
    char *system = tu_get_dbus_address_from_server_type(TU_SERVER_TYPE_SYSTEM);
    char *none = tu_get_dbus_address_from_server_type(TU_SERVER_TYPE_NONE);
    // Unset before the first check, so that a failing assertion cannot leave the variable set for
    // later tests.
    unsetenv("TUNRA_RUNTIME_PATH");

    ASSERT_TRUE(user);
    EXPECT_EQ(std::string(user), "unix:path=/tmp/tu%20dbus%2caddr-" + suffix + "/dbus-socket");
    // The system address does not follow the runtime path variable, which was still set when it
    // was asked for.
    EXPECT_STREQ(system, "unix:path=/var/run/tunra/dbus-socket");
    // No server type gives an empty string, not null, and it is freed like the other two.
    EXPECT_STREQ(none, "");
    tu_xfree(user);
    tu_xfree(system);
    tu_xfree(none);
    // Asking for an address creates nothing on disk, so the directory is still empty and can be
    // removed directly.
    rmdir(tmpl);

    EXPECT_DEATH(tu_get_dbus_address_from_server_type(TU_SERVER_TYPE_UNSET), "Code should not be reached");
}

} // namespace
