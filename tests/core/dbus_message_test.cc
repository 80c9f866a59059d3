// The message shapes: replies sent to a real peer over the private bus (errors, empty, values,
// variants, arrays in variants, property lists), appenders read back after a trip through the
// wire format, property lists sent and read both ways, and the property-list reader refusing bad
// keys from a peer with an InvalidArgs reply.

#include <string.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/mainloop.h>
#include <tunra/proplist.h>

#include "core/dbus-util.h"
#include "dbus_fixture.h"

namespace {

using tu_test::call;

// The wire form of a message read back: every message in these tests goes through it, so what is
// checked is what a peer would see.
DBusMessage *through_wire(DBusMessage *m) {
    // A message that was never sent has serial 0, which libdbus refuses as invalid when it parses
    // the bytes, so a nonzero one is set before marshalling.
    dbus_message_set_serial(m, 1);
    char *buf = nullptr;
    int len = 0;
    EXPECT_TRUE(dbus_message_marshal(m, &buf, &len));
    DBusError error;
    dbus_error_init(&error);
    // Demarshalling validates the bytes and builds a separate message, so the buffer and the
    // original can both be released afterwards.
    DBusMessage *copy = dbus_message_demarshal(buf, len, &error);
    EXPECT_TRUE(copy) << error.message;
    dbus_error_free(&error);
    // The buffer was allocated by libdbus and goes back through dbus_free. The caller's reference
    // to m is consumed as well, which is why callers write m = through_wire(m) and later unref
    // only the copy.
    dbus_free(buf);
    dbus_message_unref(m);
    return copy;
}

// A method call that serves only as a container for arguments: the tests using it marshal it or
// read it locally and never send it, so no peer of that name has to exist. The caller owns the
// returned reference.
DBusMessage *new_call() {
    return dbus_message_new_method_call("org.test.Peer", "/helpers", "org.test.Helpers", "Do");
}

// The entries of an "a{say}" at iter, in order.
std::vector<std::pair<std::string, std::string>> read_say(DBusMessageIter *iter) {
    std::vector<std::pair<std::string, std::string>> out;
    // The signature is a string allocated by libdbus for the caller, unlike the keys and values
    // read below, which point into the message. The check also works on an iterator inside a
    // variant, where it sees the contained type.
    char *sig = dbus_message_iter_get_signature(iter);
    EXPECT_STREQ(sig, "a{say}");
    dbus_free(sig);
    DBusMessageIter dict;
    dbus_message_iter_recurse(iter, &dict);
    while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry, bytes;
        const char *key;
        const char *value;
        int n;
        // A dictionary entry is a container of two: the key first, then the value, here an array
        // of bytes that needs one more level of recursion.
        dbus_message_iter_recurse(&dict, &entry);
        dbus_message_iter_get_basic(&entry, &key);
        dbus_message_iter_next(&entry);
        dbus_message_iter_recurse(&entry, &bytes);
        // This yields a pointer into the message and an element count, with no terminator implied.
        // Building the string from the count keeps zero bytes, so a stored "abc" with its NUL
        // comes out with length 4.
        dbus_message_iter_get_fixed_array(&bytes, &value, &n);
        out.emplace_back(key, std::string(value, (size_t) n));
        dbus_message_iter_next(&dict);
    }
    return out;
}

using entries = std::vector<std::pair<std::string, std::string>>;

// Appends an "a{say}" of exactly these entries (duplicates and bad keys included).
void append_raw_say(DBusMessageIter *iter, const entries &e) {
    DBusMessageIter dict;
    // The signature given for an array is that of one element, so the dictionary entry's braces
    // are part of it. A failing assertion returns from this helper only; the calling test goes on.
    ASSERT_TRUE(dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, "{say}", &dict));
    for (const auto &[k, v] : e) {
        DBusMessageIter entry, bytes;
        const char *key = k.c_str();
        const char *value = v.data();
        // libdbus takes no contained signature for a dictionary entry: the entry's types follow
        // from the array opened around it.
        ASSERT_TRUE(dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry));
        ASSERT_TRUE(dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key));
        ASSERT_TRUE(dbus_message_iter_open_container(&entry, DBUS_TYPE_ARRAY, "y", &bytes));
        // Both append calls take the address of a pointer, not the pointer itself. The length is
        // passed separately, so values with zero bytes go out whole and an empty value becomes an
        // array of zero bytes.
        ASSERT_TRUE(dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &value, (int) v.size()));
        // Containers close in the reverse order of opening: bytes, then the entry, then, after the
        // last entry, the dictionary. The parent iterator can't be appended to while a child is
        // open.
        ASSERT_TRUE(dbus_message_iter_close_container(&entry, &bytes));
        ASSERT_TRUE(dbus_message_iter_close_container(&dict, &entry));
    }
    ASSERT_TRUE(dbus_message_iter_close_container(iter, &dict));
}

// Arrays are taken from the caller's memory at the element size of their type: booleans as 32-bit
// words, strings as pointers. An empty array needs no memory.
TEST(DBusAppend, ArraysAtTheirElementSizes) {
    // dbus_bool_t is a 32-bit type, so three of them take 12 bytes. An appender that stepped by
    // the size of a C++ bool would read wrong elements here.
    dbus_bool_t bools[] = {1, 0, 1};
    int16_t shorts[] = {-2, 30000};
    double doubles[] = {0.5, -1e300};
    const char *strings[] = {"one", "", "three"};
    const char *paths[] = {"/a", "/b/c"};

    DBusMessage *m = new_call();
    DBusMessageIter iter;
    dbus_message_iter_init_append(m, &iter);
    tu_dbus_append_basic_array(&iter, DBUS_TYPE_BOOLEAN, bools, 3);
    tu_dbus_append_basic_array(&iter, DBUS_TYPE_INT16, shorts, 2);
    tu_dbus_append_basic_array(&iter, DBUS_TYPE_DOUBLE, doubles, 2);
    tu_dbus_append_basic_array(&iter, DBUS_TYPE_STRING, strings, 3);
    tu_dbus_append_basic_array_variant(&iter, DBUS_TYPE_OBJECT_PATH, paths, 2);
    // A null pointer is passed on purpose, with a count of 0: the result must still be a complete
    // "au" argument, which the signature check and the last read below confirm.
    tu_dbus_append_basic_array(&iter, DBUS_TYPE_UINT32, nullptr, 0);
    m = through_wire(m);

    // Read in order: "ab", "an", "ad", "as", "v", "au". The variant shows only as "v"; what it
    // holds is checked separately below.
    EXPECT_STREQ(dbus_message_get_signature(m), "abanadasvau");

    // The arrays of fixed-size elements come back as pointers into the message, so b, n and d must
    // not be freed and hold only until m is unreffed. The string array is a fresh allocation and
    // needs dbus_free_string_array.
    dbus_bool_t *b;
    int16_t *n;
    double *d;
    char **s;
    int nb, nn, nd, ns;
    uint32_t *u;
    int nu;
    // Only the first four arguments are fetched here; the variant and the empty array after them
    // are read with an iterator.
    ASSERT_TRUE(dbus_message_get_args(m, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_BOOLEAN, &b, &nb, DBUS_TYPE_ARRAY,
                                      DBUS_TYPE_INT16, &n, &nn, DBUS_TYPE_ARRAY, DBUS_TYPE_DOUBLE, &d, &nd,
                                      DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &s, &ns, DBUS_TYPE_INVALID));
    EXPECT_EQ(std::vector<dbus_bool_t>(b, b + nb), std::vector<dbus_bool_t>({1, 0, 1}));
    EXPECT_EQ(std::vector<int16_t>(n, n + nn), std::vector<int16_t>({-2, 30000}));
    EXPECT_EQ(std::vector<double>(d, d + nd), std::vector<double>({0.5, -1e300}));
    ASSERT_EQ(ns, 3);
    EXPECT_STREQ(s[0], "one");
    EXPECT_STREQ(s[1], "");
    EXPECT_STREQ(s[2], "three");
    dbus_free_string_array(s);

    DBusMessageIter it, variant, array;
    ASSERT_TRUE(dbus_message_iter_init(m, &it));
    // Four steps pass "ab", "an", "ad" and "as" and leave the iterator on the variant.
    for (int i = 0; i < 4; i++)
        dbus_message_iter_next(&it);
    dbus_message_iter_recurse(&it, &variant);
    char *vsig = dbus_message_iter_get_signature(&variant);
    EXPECT_STREQ(vsig, "ao");
    dbus_free(vsig);
    // Two levels lie between the argument and its elements: the first recursion entered the
    // variant, this one enters the array inside it.
    dbus_message_iter_recurse(&variant, &array);
    std::vector<std::string> got;
    while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_OBJECT_PATH) {
        const char *p;
        dbus_message_iter_get_basic(&array, &p);
        got.emplace_back(p);
        dbus_message_iter_next(&array);
    }
    EXPECT_EQ(got, std::vector<std::string>({"/a", "/b/c"}));

    // Recursing did not move the outer iterator, which still stands on the variant, so one step
    // reaches the empty "au". Only its count is checked, as there is no element to look at.
    dbus_message_iter_next(&it);
    dbus_message_iter_recurse(&it, &array);
    dbus_message_iter_get_fixed_array(&array, &u, &nu);
    EXPECT_EQ(nu, 0);

    dbus_message_unref(m);
}

// Dictionary entries of variants, the shape of a GetAll reply.
TEST(DBusAppend, DictionaryEntries) {
    uint32_t volume = 65536;
    const char *name = "Speakers";
    uint8_t levels[] = {1, 2, 255};
    tu_proplist *p = tu_proplist_new();
    tu_proplist_sets(p, "device.description", "abc");

    DBusMessage *m = new_call();
    DBusMessageIter iter, dict;
    dbus_message_iter_init_append(m, &iter);
    ASSERT_TRUE(dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "{sv}", &dict));
    // Scalars and strings are passed by address, so for a string this is a pointer to the pointer,
    // whereas the array entry below takes the array itself and a count.
    tu_dbus_append_basic_variant_dict_entry(&dict, "Volume", DBUS_TYPE_UINT32, &volume);
    tu_dbus_append_basic_variant_dict_entry(&dict, "Name", DBUS_TYPE_STRING, &name);
    tu_dbus_append_basic_array_variant_dict_entry(&dict, "Levels", DBUS_TYPE_BYTE, levels, 3);
    tu_dbus_append_proplist_variant_dict_entry(&dict, "PropertyList", p);
    ASSERT_TRUE(dbus_message_iter_close_container(&iter, &dict));
    // Freeing the list before the message is marshalled requires that appending has already copied
    // its content into the message.
    tu_proplist_free(p);
    m = through_wire(m);

    EXPECT_STREQ(dbus_message_get_signature(m), "a{sv}");
    // The expected entries stand in the order they were appended, since the loop below compares
    // them one by one with the dictionary. Each key and variant signature is checked; the values
    // are read back just for "Volume" and "PropertyList".
    struct expected {
        const char *key, *sig;
    } want[] = {{"Volume", "u"}, {"Name", "s"}, {"Levels", "ay"}, {"PropertyList", "a{say}"}};

    DBusMessageIter it, d;
    ASSERT_TRUE(dbus_message_iter_init(m, &it));
    dbus_message_iter_recurse(&it, &d);
    for (const expected &w : want) {
        ASSERT_EQ(dbus_message_iter_get_arg_type(&d), DBUS_TYPE_DICT_ENTRY);
        DBusMessageIter entry, variant;
        const char *key;
        dbus_message_iter_recurse(&d, &entry);
        dbus_message_iter_get_basic(&entry, &key);
        EXPECT_STREQ(key, w.key);
        dbus_message_iter_next(&entry);
        dbus_message_iter_recurse(&entry, &variant);
        char *sig = dbus_message_iter_get_signature(&variant);
        EXPECT_STREQ(sig, w.sig);
        dbus_free(sig);
        if (strcmp(w.key, "Volume") == 0) {
            uint32_t v;
            dbus_message_iter_get_basic(&variant, &v);
            EXPECT_EQ(v, 65536u);
        } else if (strcmp(w.key, "PropertyList") == 0) {
            // The explicit length 4 takes in the literal's terminating NUL, because a property set
            // as text is sent with it.
            EXPECT_EQ(read_say(&variant), (entries{{"device.description", std::string("abc", 4)}}));
        }
        dbus_message_iter_next(&d);
    }
    // With all expected entries consumed, the iterator must be at the end, which rules out extra
    // entries.
    EXPECT_EQ(dbus_message_iter_get_arg_type(&d), DBUS_TYPE_INVALID);
    dbus_message_unref(m);
}

// A text value goes out with its NUL, a blob exactly as stored, in the list's order; reading the
// wire form back gives an equal list. The empty list is an empty "a{say}".
TEST(DBusAppend, PropertyListRoundTrip) {
    tu_proplist *p = tu_proplist_new();
    tu_proplist_sets(p, "media.name", "abc");
    // The blob starts and ends with a zero byte and holds 0xff, so treating it as text anywhere on
    // the way would shorten or refuse it.
    const uint8_t blob[] = {0, 0xff, 'x', 0};
    tu_proplist_set(p, "app.blob", blob, sizeof(blob));
    tu_proplist_set(p, "app.empty", nullptr, 0);
    tu_proplist *empty = tu_proplist_new();

    DBusMessage *m = new_call();
    DBusMessageIter iter;
    dbus_message_iter_init_append(m, &iter);
    tu_dbus_append_proplist(&iter, p);
    tu_dbus_append_proplist(&iter, empty);
    m = through_wire(m);

    DBusMessageIter it;
    ASSERT_TRUE(dbus_message_iter_init(m, &it));
    EXPECT_EQ(read_say(&it), (entries{{"media.name", std::string("abc", 4)},
                                      {"app.blob", std::string((const char *) blob, sizeof(blob))},
                                      {"app.empty", ""}}));
    // The second argument is the empty list. read_say still checks its signature, so it must be
    // present as a typed array and not just be left out.
    dbus_message_iter_next(&it);
    EXPECT_TRUE(read_say(&it).empty());

    // Reading needs a connection only to answer bad input; none is used here.
    DBusConnection *unused = reinterpret_cast<DBusConnection *>(&it);
    // The iterator was moved to the second argument above, so it is set back to the first before
    // the reader is tried.
    ASSERT_TRUE(dbus_message_iter_init(m, &it));
    tu_proplist *back = tu_dbus_get_proplist_arg(unused, m, &it);
    ASSERT_TRUE(back);
    EXPECT_TRUE(tu_proplist_equal(back, p));
    EXPECT_EQ(dbus_message_iter_get_arg_type(&it), DBUS_TYPE_ARRAY);  // moved past the first argument
    // There is no new initialisation here: this call relies on the previous one having advanced
    // the iterator to the second list.
    tu_proplist *back_empty = tu_dbus_get_proplist_arg(unused, m, &it);
    ASSERT_TRUE(back_empty);
    EXPECT_TRUE(tu_proplist_isempty(back_empty));

    tu_proplist_free(back);
    tu_proplist_free(back_empty);
    tu_proplist_free(empty);
    tu_proplist_free(p);
    dbus_message_unref(m);
}

// The explanation is the error's first argument when that is a string. An error with no arguments
// and one whose first argument is an integer both give the placeholder.
TEST(DBusErrorMessage, ExplanationOrPlaceholder) {
    DBusMessage *c = new_call();
    // An error carries the serial of the call it answers, and libdbus doesn't accept 0 as a reply
    // serial, so the unsent call gets one by hand.
    dbus_message_set_serial(c, 1);
    DBusMessage *with = dbus_message_new_error(c, "org.test.Error", "it broke");
    DBusMessage *without = dbus_message_new_error(c, "org.test.Error", nullptr);
    DBusMessage *number = dbus_message_new_error(c, "org.test.Error", nullptr);
    int32_t i = 5;
    dbus_message_append_args(number, DBUS_TYPE_INT32, &i, DBUS_TYPE_INVALID);

    EXPECT_STREQ(tu_dbus_get_error_message(with), "it broke");
    EXPECT_STREQ(tu_dbus_get_error_message(without), "<no explanation>");
    EXPECT_STREQ(tu_dbus_get_error_message(number), "<no explanation>");

    for (DBusMessage *m : {c, with, without, number})
        dbus_message_unref(m);
}

// Each EXPECT_DEATH statement runs in a child process, so the abort and whatever it did to the
// message stay there, and the parent can go on using m and iter for the next check.
TEST(DBusHelpersDeathTest, CallerErrorsAbort) {
    DBusMessage *m = new_call();
    DBusMessageIter iter;
    dbus_message_iter_init_append(m, &iter);
    int fd = 0;
    // A file descriptor is a basic type to D-Bus, but the helpers have no element size for it. The
    // pattern leaves the source line number open, so edits to that file don't break the test.
    EXPECT_DEATH(tu_dbus_append_basic_variant(&iter, DBUS_TYPE_UNIX_FD, &fd),
                 "Code should not be reached at core/dbus-util.cc:[0-9]+, function basic_type_size\\(\\)\\. "
                 "Aborting\\.");
    // A variant is a container, not a basic type, so it has no element size either.
    EXPECT_DEATH(tu_dbus_append_basic_array(&iter, DBUS_TYPE_VARIANT, &fd, 1), "Code should not be reached");

    const char *s = "x";
    dbus_message_append_args(m, DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID);
    DBusMessageIter read;
    dbus_message_iter_init(m, &read);
    // The argument is a plain string, signature "s", so the reader stops at its signature
    // assertion. The cast pointer stands in for a connection that is not used before that point.
    EXPECT_DEATH(tu_dbus_get_proplist_arg(reinterpret_cast<DBusConnection *>(&read), m, &read),
                 "Assertion 'strcmp\\(sig, PROPLIST_SIGNATURE\\) == 0' failed");
    // The message is a method call, and the error text may be asked of error messages only.
    EXPECT_DEATH(tu_dbus_get_error_message(m), "Assertion 'dbus_message_get_type\\(m\\) == DBUS_MESSAGE_TYPE_ERROR' failed");
    dbus_message_unref(m);
}

// A peer on the private bus that answers calls with whatever the test installs, and a client that
// calls it, both driven by one real main loop.
struct DBusReplyTest : testing::Test {
    tu_mainloop *loop = nullptr;
    tu_dbus_wrap_connection *server = nullptr, *client = nullptr;
    // Has to be set before a call is sent, because the object path handler invokes it for each
    // incoming message and an empty std::function would throw.
    std::function<void(DBusConnection *, DBusMessage *)> respond;

    // Asking for the address starts the daemon and sets the bus addresses in the environment. This
    // has to happen before the first connection is made, since libdbus then reads them.
    static void SetUpTestSuite() { ASSERT_FALSE(tu_test::private_bus::address().empty()); }

    void SetUp() override {
        loop = tu_mainloop_new();
        DBusError error;
        dbus_error_init(&error);
        server = tu_dbus_wrap_connection_new(tu_mainloop_get_api(loop), true, DBUS_BUS_SESSION, &error);
        client = tu_dbus_wrap_connection_new(tu_mainloop_get_api(loop), true, DBUS_BUS_SESSION, &error);
        ASSERT_TRUE(server && client);
        // The handlers are plain C function pointers, so the lambda can't capture; the fixture
        // reaches it through the user data pointer registered below.
        static const DBusObjectPathVTable vt = {
            .unregister_function = nullptr,
            .message_function = [](DBusConnection *c, DBusMessage *m, void *ud) {
                static_cast<DBusReplyTest *>(ud)->respond(c, m);
                // The message is reported as handled whatever respond did, so libdbus adds no
                // error reply of its own. Sending the answer is entirely up to respond.
                return DBUS_HANDLER_RESULT_HANDLED;
            },
        };
        ASSERT_TRUE(dbus_connection_register_object_path(tu_dbus_wrap_connection_get(server), "/helpers", &vt, this));
    }

    // googletest calls this even when an assertion in SetUp failed, hence the null checks. The
    // loop goes last because both connections were created on its API.
    void TearDown() override {
        if (client)
            tu_dbus_wrap_connection_free(client);
        if (server)
            tu_dbus_wrap_connection_free(server);
        tu_mainloop_free(loop);
    }

    // Addressed to the server connection's unique name, so the daemon routes the call to it
    // without any well-known name being claimed.
    DBusMessage *make_call() {
        return dbus_message_new_method_call(dbus_bus_get_unique_name(tu_dbus_wrap_connection_get(server)),
                                            "/helpers", "org.test.Helpers", "Do");
    }

    // Takes over the reference to m and hands the reply to the caller. While it waits for the
    // reply it runs the loop that also serves the server, so the handler executes inside this
    // call.
    DBusMessage *roundtrip(DBusMessage *m) { return call(loop, tu_dbus_wrap_connection_get(client), m); }
};

// Each reply shape as the calling peer receives it.
TEST_F(DBusReplyTest, ReplyShapes) {
    // One table row per reply helper: send runs on the server's side as the handler, and check
    // runs on the client's side with the reply it received.
    struct reply_case {
        const char *what;
        std::function<void(DBusConnection *, DBusMessage *)> send;
        const char *signature;
        std::function<void(DBusMessage *)> check;
    };

    // Static storage lets the lambdas below use these without a capture. UINT64_MAX fills all
    // eight bytes of an element, so a truncated copy would show.
    static const int32_t answer = -42;
    static const char *const text = "hello";
    static const uint64_t big[] = {1, UINT64_MAX};
    static const dbus_bool_t flags[] = {0, 1, 1};

    std::vector<reply_case> cases = {
        {"error",
         [](DBusConnection *c, DBusMessage *m) { tu_dbus_send_error(c, m, "org.test.Error.Broken", "No %s for %d", "luck", 7); },
         "s",
         [](DBusMessage *r) {
             EXPECT_EQ(dbus_message_get_type(r), DBUS_MESSAGE_TYPE_ERROR);
             EXPECT_STREQ(dbus_message_get_error_name(r), "org.test.Error.Broken");
             // The error text is formatted from the arguments: "No %s for %d" with "luck" and 7
             // gives "No luck for 7".
             EXPECT_STREQ(tu_dbus_get_error_message(r), "No luck for 7");
         }},
        {"empty", [](DBusConnection *c, DBusMessage *m) { tu_dbus_send_empty_reply(c, m); }, "",
         [](DBusMessage *r) { EXPECT_EQ(dbus_message_get_type(r), DBUS_MESSAGE_TYPE_METHOD_RETURN); }},
        {"value", [](DBusConnection *c, DBusMessage *m) { tu_dbus_send_basic_value_reply(c, m, DBUS_TYPE_INT32, &answer); },
         "i",
         [](DBusMessage *r) {
             int32_t v = 0;
             EXPECT_TRUE(dbus_message_get_args(r, nullptr, DBUS_TYPE_INT32, &v, DBUS_TYPE_INVALID));
             EXPECT_EQ(v, -42);
         }},
        {"variant", [](DBusConnection *c, DBusMessage *m) { tu_dbus_send_basic_variant_reply(c, m, DBUS_TYPE_STRING, &text); },
         "v",
         [](DBusMessage *r) {
             DBusMessageIter it, v;
             dbus_message_iter_init(r, &it);
             dbus_message_iter_recurse(&it, &v);
             ASSERT_EQ(dbus_message_iter_get_arg_type(&v), DBUS_TYPE_STRING);
             const char *s;
             dbus_message_iter_get_basic(&v, &s);
             EXPECT_STREQ(s, "hello");
         }},
        {"uint64 array variant",
         [](DBusConnection *c, DBusMessage *m) { tu_dbus_send_basic_array_variant_reply(c, m, DBUS_TYPE_UINT64, big, 2); },
         "v",
         [](DBusMessage *r) {
             DBusMessageIter it, v, a;
             dbus_message_iter_init(r, &it);
             dbus_message_iter_recurse(&it, &v);
             char *sig = dbus_message_iter_get_signature(&v);
             EXPECT_STREQ(sig, "at");
             dbus_free(sig);
             dbus_message_iter_recurse(&v, &a);
             const uint64_t *t;
             int n;
             dbus_message_iter_get_fixed_array(&a, &t, &n);
             // The two elements are 1 and UINT64_MAX, so a wrong element size or count would
             // change the vector.
             EXPECT_EQ(std::vector<uint64_t>(t, t + n), std::vector<uint64_t>({1, UINT64_MAX}));
         }},
        {"boolean array variant",
         [](DBusConnection *c, DBusMessage *m) { tu_dbus_send_basic_array_variant_reply(c, m, DBUS_TYPE_BOOLEAN, flags, 3); },
         "v",
         [](DBusMessage *r) {
             DBusMessageIter it, v, a;
             dbus_message_iter_init(r, &it);
             dbus_message_iter_recurse(&it, &v);
             dbus_message_iter_recurse(&v, &a);
             const dbus_bool_t *b;
             int n;
             dbus_message_iter_get_fixed_array(&a, &b, &n);
             EXPECT_EQ(std::vector<dbus_bool_t>(b, b + n), std::vector<dbus_bool_t>({0, 1, 1}));
         }},
        {"property list variant",
         [](DBusConnection *c, DBusMessage *m) {
             tu_proplist *p = tu_proplist_new();
             tu_proplist_sets(p, "application.name", "abc");
             tu_dbus_send_proplist_variant_reply(c, m, p);
             // The handler keeps ownership of the list: sending the reply doesn't take it over.
             tu_proplist_free(p);
         },
         "v",
         [](DBusMessage *r) {
             DBusMessageIter it, v;
             dbus_message_iter_init(r, &it);
             dbus_message_iter_recurse(&it, &v);
             EXPECT_EQ(read_say(&v), (entries{{"application.name", std::string("abc", 4)}}));
         }},
    };

    for (const reply_case &c : cases) {
        SCOPED_TRACE(c.what);
        // The handler is swapped before the call goes out; each round trip finishes before the
        // next row replaces it.
        respond = c.send;
        DBusMessage *r = roundtrip(make_call());
        // A fatal failure is needed here, as the signature and the check below would otherwise
        // work on a null reply.
        ASSERT_TRUE(r);
        EXPECT_STREQ(dbus_message_get_signature(r), c.signature);
        c.check(r);
        dbus_message_unref(r);
    }
}

// Property lists from a peer: good ones are read exactly (a later duplicate replaces an earlier
// one, an empty value stays empty); an empty or non-ASCII key is answered with InvalidArgs and
// nothing is returned. The reader's result is echoed back so the peer sees what was read.
TEST_F(DBusReplyTest, PropertyListsFromAPeer) {
    struct peer_case {
        const char *what;
        entries sent;
        entries echoed;       // when accepted
        // Null marks a row whose list must be accepted; it selects the branch taken after the
        // round trip.
        const char *refusal;  // the error text when refused
    };
    // In the duplicate row "a.b" takes the later value "second" but keeps its first place ahead of
    // "c.d". In the empty-key row the valid "a.b" before the bad key does not help: the whole list
    // is refused. The non-ASCII key is valid UTF-8, so libdbus carries it and the refusal comes
    // from the property-list reader.
    const std::vector<peer_case> cases = {
        {"text and blob", {{"media.name", std::string("abc", 4)}, {"app.x", std::string("\0\1\2", 3)}},
         {{"media.name", std::string("abc", 4)}, {"app.x", std::string("\0\1\2", 3)}}, nullptr},
        {"duplicate key", {{"a.b", "first"}, {"c.d", "x"}, {"a.b", "second"}}, {{"a.b", "second"}, {"c.d", "x"}}, nullptr},
        {"empty value", {{"a.b", ""}}, {{"a.b", ""}}, nullptr},
        {"empty list", {}, {}, nullptr},
        {"empty key", {{"a.b", "x"}, {"", "y"}}, {}, "Invalid property list key: ''."},
        {"non-ASCII key", {{"k\xc3\xa9", "y"}}, {}, "Invalid property list key: 'k\xc3\xa9'."},
    };

    int reads = 0, refusals = 0;
    // The lambda holds references to this function's locals, so it must not be invoked once the
    // test body has returned.
    respond = [&](DBusConnection *c, DBusMessage *m) {
        DBusMessageIter it;
        ASSERT_TRUE(dbus_message_iter_init(m, &it));
        reads++;
        // On a bad key the reader has already sent the InvalidArgs reply through c. The early
        // return below keeps the handler from answering the same call a second time.
        tu_proplist *p = tu_dbus_get_proplist_arg(c, m, &it);
        if (!p) {
            refusals++;
            return;
        }
        tu_dbus_send_proplist_variant_reply(c, m, p);
        tu_proplist_free(p);
    };

    for (const peer_case &pc : cases) {
        SCOPED_TRACE(pc.what);
        // Reset for each row, while reads keeps counting over the whole table.
        refusals = 0;
        DBusMessage *m = make_call();
        DBusMessageIter iter;
        dbus_message_iter_init_append(m, &iter);
        append_raw_say(&iter, pc.sent);
        DBusMessage *r = roundtrip(m);
        ASSERT_TRUE(r);
        if (pc.refusal) {
            EXPECT_EQ(refusals, 1);
            EXPECT_STREQ(dbus_message_get_error_name(r), DBUS_ERROR_INVALID_ARGS);
            EXPECT_STREQ(tu_dbus_get_error_message(r), pc.refusal);
        } else {
            EXPECT_EQ(refusals, 0);
            DBusMessageIter it, v;
            ASSERT_TRUE(dbus_message_iter_init(r, &it));
            // The echo comes wrapped in a variant, so one level is entered before the list itself
            // is read.
            dbus_message_iter_recurse(&it, &v);
            EXPECT_EQ(read_say(&v), pc.echoed);
        }
        dbus_message_unref(r);
    }
    // Every row, refused ones included, must have reached the handler exactly once on average over
    // the table; a refusal produced before the reader ran would leave this count short.
    EXPECT_EQ(reads, (int) cases.size());
}

} // namespace
