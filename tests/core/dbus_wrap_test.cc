// libdbus driven by a real main loop: replies arrive through the watches and the dispatch event,
// timeouts of pending calls fire as time events and keep their phase, a message too large for one
// write turns the write watch on and off again, freeing a wrapper writes out what is queued, match
// rules roll back, and pending-call lists are waited for and freed. Everything talks to the test's
// private dbus-daemon.

#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/mainloop.h>
#include <tunra/timeval.h>

#include "core/dbus-util.h"
#include "dbus_fixture.h"
#include "runtime/rtclock.h"

namespace {

using tu_test::call;
using tu_test::run_until;

// A tu_mainloop_api that forwards to a real loop and records what the wrapper asks of it.
struct recording_api {
    tu_mainloop_api api{};
    tu_mainloop_api *real;

    std::vector<tu_io_event_flags_t> io_new_flags, io_enable_flags;
    std::vector<struct timeval> time_new_tv;
    // Restarts made from inside a timer callback, with the due time that callback was given.
    struct restart {
        struct timeval due, next;
    };
    std::vector<restart> restarts_in_callback;
    const struct timeval *firing_due = nullptr;

    struct timer {
        recording_api *self;
        tu_time_event_cb_t cb;
        void *userdata;
        tu_time_event_destroy_cb_t destroy = nullptr;
    };
    std::map<tu_time_event *, timer *> timers;

    static inline recording_api *current = nullptr;

    explicit recording_api(tu_mainloop_api *r) : real(r) {
        current = this;
        api.userdata = this;
        api.io_new = [](tu_mainloop_api *a, int fd, tu_io_event_flags_t f, tu_io_event_cb_t cb, void *ud) {
            recording_api *self = static_cast<recording_api *>(a->userdata);
            self->io_new_flags.push_back(f);
            return self->real->io_new(self->real, fd, f, cb, ud);
        };
        api.io_enable = [](tu_io_event *e, tu_io_event_flags_t f) {
            current->io_enable_flags.push_back(f);
            current->real->io_enable(e, f);
        };
        api.io_free = [](tu_io_event *e) { current->real->io_free(e); };
        api.io_set_destroy = [](tu_io_event *e, tu_io_event_destroy_cb_t cb) { current->real->io_set_destroy(e, cb); };
        api.time_new = [](tu_mainloop_api *a, const struct timeval *tv, tu_time_event_cb_t cb, void *ud) {
            recording_api *self = static_cast<recording_api *>(a->userdata);
            if (tv)
                self->time_new_tv.push_back(*tv);
            timer *t = new timer{self, cb, ud};
            tu_time_event *e = self->real->time_new(self->real, tv, fire, t);
            self->real->time_set_destroy(e, destroyed);
            self->timers[e] = t;
            return e;
        };
        api.time_restart = [](tu_time_event *e, const struct timeval *tv) {
            if (current->firing_due && tv)
                current->restarts_in_callback.push_back({*current->firing_due, *tv});
            current->real->time_restart(e, tv);
        };
        api.time_free = [](tu_time_event *e) { current->real->time_free(e); };
        api.time_set_destroy = [](tu_time_event *e, tu_time_event_destroy_cb_t cb) { current->timers[e]->destroy = cb; };
        api.defer_new = [](tu_mainloop_api *a, tu_defer_event_cb_t cb, void *ud) {
            recording_api *self = static_cast<recording_api *>(a->userdata);
            return self->real->defer_new(self->real, cb, ud);
        };
        api.defer_enable = [](tu_defer_event *e, int b) { current->real->defer_enable(e, b); };
        api.defer_free = [](tu_defer_event *e) { current->real->defer_free(e); };
        api.defer_set_destroy = [](tu_defer_event *e, tu_defer_event_destroy_cb_t cb) {
            current->real->defer_set_destroy(e, cb);
        };
        api.quit = [](tu_mainloop_api *a, int r) {
            recording_api *self = static_cast<recording_api *>(a->userdata);
            self->real->quit(self->real, r);
        };
    }

    ~recording_api() { current = nullptr; }

    static void fire(tu_mainloop_api *a, tu_time_event *e, const struct timeval *tv, void *ud) {
        timer *t = static_cast<timer *>(ud);
        t->self->firing_due = tv;
        t->cb(&t->self->api, e, tv, t->userdata);
        // The event (and t) may be gone now; only the recorder is touched.
        current->firing_due = nullptr;
    }

    static void destroyed(tu_mainloop_api *, tu_time_event *e, void *ud) {
        timer *t = static_cast<timer *>(ud);
        if (t->destroy)
            t->destroy(&t->self->api, e, t->userdata);
        t->self->timers.erase(e);
        delete t;
    }
};

struct DBusWrapTest : testing::Test {
    tu_mainloop *loop = nullptr;

    static void SetUpTestSuite() { ASSERT_FALSE(tu_test::private_bus::address().empty()); }

    void SetUp() override { loop = tu_mainloop_new(); }
    void TearDown() override { tu_mainloop_free(loop); }

    tu_dbus_wrap_connection *connect(tu_mainloop_api *api, bool rtclock = true) {
        DBusError error;
        dbus_error_init(&error);
        tu_dbus_wrap_connection *w = tu_dbus_wrap_connection_new(api, rtclock, DBUS_BUS_SESSION, &error);
        EXPECT_NE(w, nullptr) << error.message;
        dbus_error_free(&error);
        return w;
    }

    static DBusMessage *bus_call(const char *member) {
        return dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, member);
    }
};

constexpr unsigned READ_FLAGS = TU_IO_EVENT_INPUT | TU_IO_EVENT_HANGUP | TU_IO_EVENT_ERROR;
constexpr unsigned WRITE_FLAGS = TU_IO_EVENT_OUTPUT | TU_IO_EVENT_HANGUP | TU_IO_EVENT_ERROR;

bool has_rtclock_flag(const struct timeval &tv) {
    return (tv.tv_usec & TU_TIMEVAL_RTCLOCK) != 0;
}

// Both clock choices: a method call to the bus is answered through the loop alone, its pending
// call's timeout became a time event in the chosen clock, and the watches asked for reading (with
// hang-up and error) or for nothing while disabled.
TEST_F(DBusWrapTest, CallAnsweredThroughTheLoopInEitherClock) {
    for (bool rtclock : {true, false}) {
        SCOPED_TRACE(rtclock ? "monotonic" : "wall clock");
        recording_api rec(tu_mainloop_get_api(loop));
        tu_dbus_wrap_connection *w = connect(&rec.api, rtclock);
        ASSERT_TRUE(w);
        DBusConnection *c = tu_dbus_wrap_connection_get(w);

        DBusMessage *reply = call(loop, c, bus_call("GetId"));
        ASSERT_TRUE(reply);
        EXPECT_EQ(dbus_message_get_type(reply), DBUS_MESSAGE_TYPE_METHOD_RETURN);
        EXPECT_STREQ(dbus_message_get_signature(reply), "s");
        dbus_message_unref(reply);

        ASSERT_FALSE(rec.time_new_tv.empty());
        for (const struct timeval &tv : rec.time_new_tv)
            EXPECT_EQ(has_rtclock_flag(tv), rtclock);

        ASSERT_FALSE(rec.io_new_flags.empty());
        bool reading = false;
        for (tu_io_event_flags_t f : rec.io_new_flags) {
            EXPECT_TRUE(f == TU_IO_EVENT_NULL || f == READ_FLAGS || f == WRITE_FLAGS) << f;
            reading |= f == READ_FLAGS;
        }
        for (tu_io_event_flags_t f : rec.io_enable_flags)
            EXPECT_TRUE(f == TU_IO_EVENT_NULL || f == READ_FLAGS || f == WRITE_FLAGS) << f;
        EXPECT_TRUE(reading || std::count(rec.io_enable_flags.begin(), rec.io_enable_flags.end(),
                                          (tu_io_event_flags_t) READ_FLAGS) > 0);

        tu_dbus_wrap_connection_free(w);
    }
}

// A call nobody answers ends with libdbus's NoReply error once its timeout's time event fires, and
// the event was re-armed from the time it was due, not from the time it ran.
TEST_F(DBusWrapTest, TimeoutFiresAndKeepsItsPhase) {
    recording_api rec(tu_mainloop_get_api(loop));
    tu_dbus_wrap_connection *silent = connect(tu_mainloop_get_api(loop));
    tu_dbus_wrap_connection *caller = connect(&rec.api);
    ASSERT_TRUE(silent && caller);

    static const DBusObjectPathVTable swallow = {
        .unregister_function = nullptr,
        .message_function = [](DBusConnection *, DBusMessage *, void *) { return DBUS_HANDLER_RESULT_HANDLED; },
    };
    DBusConnection *sc = tu_dbus_wrap_connection_get(silent);
    ASSERT_TRUE(dbus_connection_register_object_path(sc, "/silent", &swallow, nullptr));

    DBusMessage *m = dbus_message_new_method_call(dbus_bus_get_unique_name(sc), "/silent", "org.test.Silent", "Wait");
    DBusMessage *reply = call(loop, tu_dbus_wrap_connection_get(caller), m, 1);
    ASSERT_TRUE(reply);
    EXPECT_STREQ(dbus_message_get_error_name(reply), DBUS_ERROR_NO_REPLY);
    dbus_message_unref(reply);

    ASSERT_FALSE(rec.restarts_in_callback.empty());
    for (const auto &r : rec.restarts_in_callback) {
        ASSERT_TRUE(has_rtclock_flag(r.next));
        struct timeval next = r.next;
        next.tv_usec &= ~TU_TIMEVAL_RTCLOCK;
        EXPECT_EQ(tu_timeval_load(&next), tu_timeval_load(&r.due) + 1000);
    }

    tu_dbus_wrap_connection_free(caller);
    tu_dbus_wrap_connection_free(silent);
}

struct receiver {
    std::vector<std::vector<uint8_t>> payloads;
    bool sender_gone = false;

    static DBusHandlerResult filter(DBusConnection *, DBusMessage *m, void *ud) {
        if (dbus_message_is_signal(m, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
            static_cast<receiver *>(ud)->sender_gone = true;
            return DBUS_HANDLER_RESULT_HANDLED;
        }
        if (!dbus_message_is_signal(m, "org.test.Bulk", "Data"))
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        const uint8_t *bytes = nullptr;
        int n = 0;
        EXPECT_TRUE(dbus_message_get_args(m, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &bytes, &n, DBUS_TYPE_INVALID));
        static_cast<receiver *>(ud)->payloads.emplace_back(bytes, bytes + n);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
};

std::vector<uint8_t> bulk_payload() {
    std::vector<uint8_t> v(8 << 20);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = (uint8_t) (i * 7 + (i >> 13));
    return v;
}

DBusMessage *bulk_signal(const std::vector<uint8_t> &payload) {
    DBusMessage *s = dbus_message_new_signal("/bulk", "org.test.Bulk", "Data");
    const uint8_t *p = payload.data();
    EXPECT_TRUE(dbus_message_append_args(s, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &p, (int) payload.size(),
                                         DBUS_TYPE_INVALID));
    return s;
}

// Eight megabytes do not fit one write: the write watch is switched on (with hang-up and error)
// until the loop has written everything and then off again, and the data arrive intact.
TEST_F(DBusWrapTest, LargeMessageDrivesTheWriteWatch) {
    recording_api rec(tu_mainloop_get_api(loop));
    tu_dbus_wrap_connection *sender = connect(&rec.api);
    tu_dbus_wrap_connection *recv_w = connect(tu_mainloop_get_api(loop));
    ASSERT_TRUE(sender && recv_w);

    receiver r;
    DBusConnection *rc = tu_dbus_wrap_connection_get(recv_w);
    ASSERT_TRUE(dbus_connection_add_filter(rc, receiver::filter, &r, nullptr));
    DBusError error;
    dbus_error_init(&error);
    ASSERT_EQ(tu_dbus_add_matches(rc, &error, "type='signal',interface='org.test.Bulk'", nullptr), 0);

    std::vector<uint8_t> payload = bulk_payload();
    DBusMessage *s = bulk_signal(payload);
    rec.io_enable_flags.clear();
    ASSERT_TRUE(dbus_connection_send(tu_dbus_wrap_connection_get(sender), s, nullptr));
    dbus_message_unref(s);

    run_until(loop, [&] { return !r.payloads.empty(); });
    ASSERT_EQ(r.payloads.size(), 1u);
    EXPECT_TRUE(r.payloads[0] == payload);

    auto on = std::find(rec.io_enable_flags.begin(), rec.io_enable_flags.end(), (tu_io_event_flags_t) WRITE_FLAGS);
    ASSERT_NE(on, rec.io_enable_flags.end());
    EXPECT_NE(std::find(on, rec.io_enable_flags.end(), TU_IO_EVENT_NULL), rec.io_enable_flags.end());

    dbus_connection_remove_filter(rc, receiver::filter, &r);
    tu_dbus_wrap_connection_free(sender);
    tu_dbus_wrap_connection_free(recv_w);
}

// Freeing a wrapper right after queueing a message too large for one write still delivers it. The
// bus announces the sender's departure after everything the sender wrote, so once the receiver
// has seen that announcement the message has arrived or is lost.
TEST_F(DBusWrapTest, FreeWritesOutWhatIsQueued) {
    tu_dbus_wrap_connection *sender = connect(tu_mainloop_get_api(loop));
    tu_dbus_wrap_connection *recv_w = connect(tu_mainloop_get_api(loop));
    ASSERT_TRUE(sender && recv_w);
    std::string sender_name = dbus_bus_get_unique_name(tu_dbus_wrap_connection_get(sender));

    receiver r;
    DBusConnection *rc = tu_dbus_wrap_connection_get(recv_w);
    ASSERT_TRUE(dbus_connection_add_filter(rc, receiver::filter, &r, nullptr));
    std::string gone_rule = "type='signal',member='NameOwnerChanged',arg0='" + sender_name + "'";
    DBusError error;
    dbus_error_init(&error);
    ASSERT_EQ(tu_dbus_add_matches(rc, &error, "type='signal',interface='org.test.Bulk'", gone_rule.c_str(), nullptr),
              0);

    std::vector<uint8_t> payload = bulk_payload();
    DBusMessage *s = bulk_signal(payload);
    ASSERT_TRUE(dbus_connection_send(tu_dbus_wrap_connection_get(sender), s, nullptr));
    dbus_message_unref(s);
    tu_dbus_wrap_connection_free(sender);

    run_until(loop, [&] { return r.sender_gone; });
    ASSERT_EQ(r.payloads.size(), 1u);
    EXPECT_TRUE(r.payloads[0] == payload);

    dbus_connection_remove_filter(rc, receiver::filter, &r);
    tu_dbus_wrap_connection_free(recv_w);
}

// A wrapper whose connection has ended already is freed without waiting for anything, also when
// someone else still holds the connection: libdbus never calls back into the freed wrapper.
TEST_F(DBusWrapTest, FreeOfAnEndedConnection) {
    tu_dbus_wrap_connection *w = connect(tu_mainloop_get_api(loop));
    ASSERT_TRUE(w);
    DBusConnection *c = dbus_connection_ref(tu_dbus_wrap_connection_get(w));
    dbus_connection_close(c);
    tu_dbus_wrap_connection_free(w);

    // Still usable for the one holding it; a send on an ended connection is dropped quietly.
    DBusMessage *s = dbus_message_new_signal("/x", "org.test.X", "Y");
    dbus_connection_send(c, s, nullptr);
    dbus_message_unref(s);
    EXPECT_GE(tu_mainloop_iterate(loop, 0, nullptr), 0);
    dbus_connection_unref(c);
}

DBusError removal_error(DBusConnection *c, const char *rule) {
    DBusError e;
    dbus_error_init(&e);
    dbus_bus_remove_match(c, rule, &e);
    return e;
}

// All rules added: 0, and each one is then present (removing it works once). The third rule
// malformed: -1 with the bus's error, and the two before it are gone again.
TEST_F(DBusWrapTest, MatchRulesAddedOrRolledBack) {
    tu_dbus_wrap_connection *w = connect(tu_mainloop_get_api(loop));
    ASSERT_TRUE(w);
    DBusConnection *c = tu_dbus_wrap_connection_get(w);

    const char *a = "type='signal',interface='org.test.A'";
    const char *b = "type='signal',interface='org.test.B'";
    const char *good = "type='signal',interface='org.test.C'";
    const char *bad = "type='signal',bogus_key='x'";

    DBusError error;
    dbus_error_init(&error);
    ASSERT_EQ(tu_dbus_add_matches(c, &error, a, b, good, nullptr), 0);
    EXPECT_FALSE(dbus_error_is_set(&error));
    tu_dbus_remove_matches(c, a, b, good, nullptr);
    for (const char *rule : {a, b, good}) {
        DBusError e = removal_error(c, rule);
        EXPECT_STREQ(e.name, DBUS_ERROR_MATCH_RULE_NOT_FOUND) << rule;
        dbus_error_free(&e);
    }

    EXPECT_EQ(tu_dbus_add_matches(c, &error, a, b, bad, nullptr), -1);
    EXPECT_STREQ(error.name, DBUS_ERROR_MATCH_RULE_INVALID);
    dbus_error_free(&error);
    for (const char *rule : {a, b}) {
        DBusError e = removal_error(c, rule);
        EXPECT_STREQ(e.name, DBUS_ERROR_MATCH_RULE_NOT_FOUND) << rule;
        dbus_error_free(&e);
    }

    tu_dbus_wrap_connection_free(w);
}

struct pending_list {
    tu_dbus_pending *head = nullptr;
    int replies = 0;

    void link(tu_dbus_pending *p) {
        p->next = head;
        if (head)
            head->prev = p;
        head = p;
    }
    void unlink(tu_dbus_pending *p) {
        if (p->prev)
            p->prev->next = p->next;
        else
            head = p->next;
        if (p->next)
            p->next->prev = p->prev;
        p->next = p->prev = nullptr;
    }

    static void on_reply(DBusPendingCall *, void *ud) {
        tu_dbus_pending *p = static_cast<tu_dbus_pending *>(ud);
        pending_list *l = static_cast<pending_list *>(p->context_data);
        l->replies++;
        l->unlink(p);
        tu_dbus_pending_free(p);
    }

    void send(DBusConnection *c, const char *member) {
        DBusMessage *m = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, member);
        DBusPendingCall *call = nullptr;
        ASSERT_TRUE(dbus_connection_send_with_reply(c, m, &call, -1));
        tu_dbus_pending *p = tu_dbus_pending_new(c, m, call, this, nullptr);
        link(p);
        ASSERT_TRUE(dbus_pending_call_set_notify(call, on_reply, p, nullptr));
    }
};

// Waiting for a list returns once every reply handler has taken its element out; freeing a list
// unlinks everything and cancels the calls, whose handlers then never run.
TEST_F(DBusWrapTest, PendingLists) {
    tu_dbus_wrap_connection *w = connect(tu_mainloop_get_api(loop));
    ASSERT_TRUE(w);
    DBusConnection *c = tu_dbus_wrap_connection_get(w);

    pending_list synced;
    synced.send(c, "GetId");
    synced.send(c, "ListNames");
    tu_dbus_sync_pending_list(&synced.head);
    EXPECT_EQ(synced.head, nullptr);
    EXPECT_EQ(synced.replies, 2);

    pending_list dropped;
    dropped.send(c, "GetId");
    dropped.send(c, "ListNames");
    tu_dbus_free_pending_list(&dropped.head);
    EXPECT_EQ(dropped.head, nullptr);
    DBusMessage *reply = call(loop, c, bus_call("GetId"));  // what was answered has been dispatched
    dbus_message_unref(reply);
    EXPECT_EQ(dropped.replies, 0);

    tu_dbus_wrap_connection_free(w);
}

} // namespace
