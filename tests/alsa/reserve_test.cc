// Device reservation on a private session bus: the lock against another holder (who asks, who
// gives up, who is never asked), the holder's answers to property and introspection calls, the
// watch following the owner, the daemon's shared wrappers with their hook, and an ALSA playback
// device on the test card sharing the card with another program.
//
// A holder that is asked to give the device up answers from inside its connection's dispatch while
// the requester waits for the answer, so the holder's connection is dispatched by a thread of its
// own while the requester acquires.

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <ltdl.h>

#include <tunra/mainloop.h>

#include "../core/dbus_fixture.h"
#include "core/core.h"
#include "core/dbus-shared.h"
#include "core/module.h"
#include "core/namereg.h"
#include "core/shared.h"
#include "core/sink.h"
#include "modules/alsa/alsa-reserve.h"
#include "runtime/macros.h"
#include "test_card.h"

namespace {

// What a holder's request callback answers, and how often it was asked.
struct holder_state {
    int answer = 1;
    std::atomic<int> polite{0}, forced{0};
};

int holder_cb(rd_device *d, int forced) {
    auto *h = static_cast<holder_state *>(rd_get_userdata(d));
    (forced ? h->forced : h->polite)++;
    return h->answer;
}

DBusConnection *connect() {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection *c = dbus_connection_open_private(tu_test::private_bus::address().c_str(), &error);
    EXPECT_TRUE(c) << error.message;
    if (c && !dbus_bus_register(c, &error)) {
        ADD_FAILURE() << error.message;
        dbus_connection_close(c);
        dbus_connection_unref(c);
        c = nullptr;
    }
    dbus_error_free(&error);
    return c;
}

void disconnect(DBusConnection *c) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
}

// Dispatches a connection in a thread of its own while alive.
class dispatcher {
public:
    explicit dispatcher(DBusConnection *c) : c_(c), t_([this] {
        while (!stop_)
            dbus_connection_read_write_dispatch(c_, 5);
    }) {}
    ~dispatcher() {
        stop_ = true;
        t_.join();
    }

private:
    DBusConnection *c_;
    std::atomic<bool> stop_{false};
    std::thread t_;
};

std::string owner_of(DBusConnection *asker, const char *device) {
    const std::string name = std::string("org.freedesktop.ReserveDevice1.") + device;
    DBusMessage *m = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner");
    const char *n = name.c_str();
    dbus_message_append_args(m, DBUS_TYPE_STRING, &n, DBUS_TYPE_INVALID);
    DBusMessage *r = dbus_connection_send_with_reply_and_block(asker, m, -1, nullptr);
    dbus_message_unref(m);
    std::string owner;
    const char *o;
    if (r && dbus_message_get_args(r, nullptr, DBUS_TYPE_STRING, &o, DBUS_TYPE_INVALID))
        owner = o;
    if (r)
        dbus_message_unref(r);
    return owner;
}

struct Reserve : testing::Test {
    static void SetUpTestSuite() {
        dbus_threads_init_default();
        ASSERT_FALSE(tu_test::private_bus::address().empty());
    }
};

// Who gets the device when it is held: a stronger requester asks and the holder's answer decides;
// an equal one is refused without the holder being asked; a holder of the highest priority is
// never moved; a requester of the lowest priority never asks.
TEST_F(Reserve, ARequesterAsksTheHolderAndItsAnswerDecides) {
    struct {
        const char *what;
        int32_t holder, requester;
        int answer;
        int result;
        int polite;  // how often the holder was asked
    } cases[] = {
        {"stronger, granted", 0, 10, 1, 0, 1},
        {"stronger, refused", 0, 10, -1, -EBUSY, 1},
        {"equal", 10, 10, 1, -EBUSY, 0},
        {"holder never gives up", INT32_MAX, 100, 1, -EBUSY, 0},
        {"requester never asks", 0, INT32_MIN, 1, -EBUSY, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // Fresh connections each time: signals about an earlier case's name must not reach this one.
        DBusConnection *a = connect(), *b = connect();
        ASSERT_TRUE(a && b);
        holder_state h;
        h.answer = k.answer;
        rd_device *held = nullptr;
        ASSERT_EQ(rd_acquire(&held, a, "Audio7", "holder", k.holder, k.holder == INT32_MAX ? nullptr : holder_cb,
                             nullptr),
                  0);
        rd_set_userdata(held, &h);

        rd_device *got = nullptr;
        int r;
        holder_state req;
        {
            dispatcher d(a);
            r = rd_acquire(&got, b, "Audio7", "requester", k.requester, holder_cb, nullptr);
            if (r == 0)
                rd_set_userdata(got, &req);
            // The holder's NameLost (if any) is dispatched before the thread stops.
            const std::string expected_owner = dbus_bus_get_unique_name(r == 0 ? b : a);
            EXPECT_EQ(owner_of(b, "Audio7"), expected_owner);
            if (r == 0)
                usleep(50000);
        }
        EXPECT_EQ(r, k.result);
        EXPECT_EQ(h.polite.load(), k.polite);
        // A holder that gave the device away is not told a second time when the name goes.
        EXPECT_EQ(h.forced.load(), 0);
        rd_release(got);
        rd_release(held);
        disconnect(a);
        disconnect(b);
    }
}

// A free device is taken at once; a holder whose name is taken away is told, once, with forced set.
TEST_F(Reserve, AHolderWhoseNameIsTakenIsToldOnce) {
    DBusConnection *a = connect(), *b = connect();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(rd_acquire(nullptr, a, "Audio8", "x", 0, holder_cb, nullptr), -EINVAL);
    rd_device *d = nullptr;
    EXPECT_EQ(rd_acquire(&d, a, "Audio8", "x", 0, nullptr, nullptr), -EINVAL) << "a holder that may be asked must answer";

    holder_state h;
    ASSERT_EQ(rd_acquire(&d, a, "Audio8", "holder", 0, holder_cb, nullptr), 0);
    rd_set_userdata(d, &h);
    // Another program takes the name by force (it allows replacement).
    ASSERT_EQ(dbus_bus_request_name(b, "org.freedesktop.ReserveDevice1.Audio8",
                                    DBUS_NAME_FLAG_REPLACE_EXISTING | DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr),
              DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
    for (int i = 0; i < 2000 && h.forced == 0; i++)
        dbus_connection_read_write_dispatch(a, 1);
    EXPECT_EQ(h.forced.load(), 1);
    EXPECT_EQ(h.polite.load(), 0);
    rd_release(d);
    disconnect(a);
    disconnect(b);
}

// What the holder publishes on its object path.
TEST_F(Reserve, TheHolderAnswersPropertiesAndIntrospection) {
    DBusConnection *a = connect(), *b = connect();
    ASSERT_TRUE(a && b);
    rd_device *d = nullptr;
    ASSERT_EQ(rd_acquire(&d, a, "Audio9", "Ombrix", 5, holder_cb, nullptr), 0);
    const std::string owner = dbus_bus_get_unique_name(a);

    auto get = [&](const char *interface, const char *property, std::string *error_name) {
        DBusMessage *m = dbus_message_new_method_call(owner.c_str(), "/org/freedesktop/ReserveDevice1/Audio9",
                                                      DBUS_INTERFACE_PROPERTIES, "Get");
        dbus_message_append_args(m, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
        DBusError error;
        dbus_error_init(&error);
        DBusMessage *r = dbus_connection_send_with_reply_and_block(b, m, -1, &error);
        dbus_message_unref(m);
        std::string value;
        if (!r) {
            *error_name = error.name;
            value = error.message;
            dbus_error_free(&error);
            return value;
        }
        DBusMessageIter it, sub;
        dbus_message_iter_init(r, &it);
        dbus_message_iter_recurse(&it, &sub);
        if (dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_INT32) {
            int32_t v;
            dbus_message_iter_get_basic(&sub, &v);
            value = std::to_string(v);
        } else {
            const char *s;
            dbus_message_iter_get_basic(&sub, &s);
            value = s;
        }
        dbus_message_unref(r);
        return value;
    };

    dispatcher t(a);
    std::string error_name;
    EXPECT_EQ(get("org.freedesktop.ReserveDevice1", "ApplicationName", &error_name), "Ombrix");
    EXPECT_EQ(get("org.freedesktop.ReserveDevice1", "Priority", &error_name), "5");
    EXPECT_EQ(get("org.freedesktop.ReserveDevice1", "ApplicationDeviceName", &error_name), "");
    EXPECT_EQ(rd_set_application_device_name(d, "Built-in Audio"), 0);
    EXPECT_EQ(get("org.freedesktop.ReserveDevice1", "ApplicationDeviceName", &error_name), "Built-in Audio");
    EXPECT_EQ(get("org.freedesktop.ReserveDevice1", "Colour", &error_name), "Unknown property Colour");
    EXPECT_EQ(error_name, DBUS_ERROR_UNKNOWN_METHOD);
    error_name.clear();
    get("org.example.Other", "Priority", &error_name);
    EXPECT_FALSE(error_name.empty()) << "another interface is left to the default answer";

    DBusMessage *m = dbus_message_new_method_call(owner.c_str(), "/org/freedesktop/ReserveDevice1/Audio9",
                                                  DBUS_INTERFACE_INTROSPECTABLE, "Introspect");
    DBusMessage *r = dbus_connection_send_with_reply_and_block(b, m, -1, nullptr);
    dbus_message_unref(m);
    ASSERT_TRUE(r);
    const char *xml = nullptr;
    ASSERT_TRUE(dbus_message_get_args(r, nullptr, DBUS_TYPE_STRING, &xml, DBUS_TYPE_INVALID));
    EXPECT_NE(strstr(xml, "<method name=\"RequestRelease\">"), nullptr);
    EXPECT_NE(strstr(xml, "<property name=\"ApplicationDeviceName\" type=\"s\" access=\"read\"/>"), nullptr);
    dbus_message_unref(r);

    // A request without its argument.
    m = dbus_message_new_method_call(owner.c_str(), "/org/freedesktop/ReserveDevice1/Audio9",
                                     "org.freedesktop.ReserveDevice1", "RequestRelease");
    DBusError error;
    dbus_error_init(&error);
    EXPECT_EQ(dbus_connection_send_with_reply_and_block(b, m, -1, &error), nullptr);
    EXPECT_STREQ(error.name, DBUS_ERROR_INVALID_ARGS);
    dbus_error_free(&error);
    dbus_message_unref(m);

    rd_release(d);
    disconnect(a);
    disconnect(b);
}

// The daemon's wrappers: one lock per device and core, shared by its users and given back with the
// last of them; a stronger program's request goes to the users through the hook, whose veto keeps
// the device; the watch follows the name's owner.
TEST_F(Reserve, WrappersShareOneLockAndAskTheirUsers) {
    tu_mainloop *loop = tu_mainloop_new();
    tu_core *core = tu_core_new(tu_mainloop_get_api(loop), false, 0);
    ASSERT_TRUE(core);
    DBusConnection *other = connect();
    ASSERT_TRUE(other);

    tu_reserve_monitor_wrapper *w = tu_reserve_monitor_wrapper_get(core, "Audio3");
    ASSERT_TRUE(w);
    std::atomic<int> changes{0};
    tu_hook_slot *ws = tu_hook_connect(
        tu_reserve_monitor_wrapper_hook(w), TU_HOOK_NORMAL,
        [](void *, void *, void *slot) {
            (*static_cast<std::atomic<int> *>(slot))++;
            return TU_HOOK_OK;
        },
        &changes);

    tu_reserve_wrapper *r1 = tu_reserve_wrapper_get(core, "Audio3");
    tu_reserve_wrapper *r2 = tu_reserve_wrapper_get(core, "Audio3");
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1, r2);
    EXPECT_EQ(tu_shared_get(core, "reserve-wrapper@Audio3"), r1);
    // Our own name does not make the device busy for the watch once the owner change is seen.
    tu_test::run_until(loop, [&] { return changes > 0; });
    EXPECT_FALSE(tu_reserve_monitor_wrapper_busy(w));

    // A stronger program asks; a user refuses, then agrees.
    struct veto_state {
        tu_hook_result_t answer;
        int calls = 0;
    } veto{TU_HOOK_CANCEL};
    tu_hook_slot *rs = tu_hook_connect(
        tu_reserve_wrapper_hook(r1), TU_HOOK_NORMAL,
        [](void *, void *call, void *slot) {
            auto *v = static_cast<veto_state *>(slot);
            EXPECT_EQ(TU_PTR_TO_INT(call), 0) << "a polite request";
            v->calls++;
            return v->answer;
        },
        &veto);
    for (auto answer : {TU_HOOK_CANCEL, TU_HOOK_OK}) {
        veto.answer = answer;
        holder_state h;
        rd_device *got = nullptr;
        std::atomic<int> result{1};
        std::thread requester([&] {
            result = rd_acquire(&got, other, "Audio3", "other", 10, holder_cb, nullptr);
            tu_mainloop_wakeup(loop);
        });
        tu_test::run_until(loop, [&] { return result != 1; });
        requester.join();
        EXPECT_EQ(result.load(), answer == TU_HOOK_OK ? 0 : -EBUSY);
        if (got) {
            rd_set_userdata(got, &h);
            // The watch sees another owner.
            tu_test::run_until(loop, [&] { return tu_reserve_monitor_wrapper_busy(w); });
            rd_release(got);
            tu_test::run_until(loop, [&] { return !tu_reserve_monitor_wrapper_busy(w) && changes >= 3; });
        }
    }
    EXPECT_EQ(veto.calls, 2);

    tu_hook_slot_free(rs);
    tu_reserve_wrapper_unref(r1);
    EXPECT_EQ(tu_shared_get(core, "reserve-wrapper@Audio3"), r2);
    tu_reserve_wrapper_unref(r2);
    EXPECT_EQ(tu_shared_get(core, "reserve-wrapper@Audio3"), nullptr);

    tu_hook_slot_free(ws);
    tu_reserve_monitor_wrapper_unref(w);
    EXPECT_EQ(tu_shared_get(core, "reserve-monitor-wrapper@Audio3"), nullptr);

    disconnect(other);
    tu_core_unref(core);
    tu_mainloop_free(loop);
}

// An ALSA playback device reserves its card while open. Another program of the session that asks
// for the card gets it and the device suspends; the device cannot resume while that program keeps
// the card, and resumes (reserving the card again) once it lets the card go. A device whose card
// another program keeps is not created.
TEST_F(Reserve, AnAlsaDeviceSharesItsCardWithAnotherProgram) {
    tu_test_card_install();
    ASSERT_EQ(lt_dlinit(), 0);
    const char *path = lt_dlgetsearchpath();
    if (!path || !strstr(path, TU_MODULE_BUILD_DIR)) {
        ASSERT_EQ(lt_dladdsearchdir(TU_MODULE_BUILD_DIR), 0);
    }
    tu_mainloop *loop = tu_mainloop_new();
    tu_core *core = tu_core_new(tu_mainloop_get_api(loop), false, 0);
    ASSERT_TRUE(core);
    DBusConnection *other = connect();
    ASSERT_TRUE(other);

    const std::string args = "device=tutestcard:7 sink_name=card format=s16le rate=48000 channels=2";
    tu_module *m = tu_module_load(core, "module-alsa-sink", args.c_str());
    ASSERT_TRUE(m);
    auto *sink = static_cast<tu_sink *>(tu_namereg_get(core, "card", TU_NAMEREG_SINK));
    ASSERT_TRUE(sink);
    ASSERT_TRUE(TU_SINK_IS_OPENED(sink->state));
    DBusError error;
    dbus_error_init(&error);
    tu_dbus_connection *ours = tu_dbus_bus_get(core, DBUS_BUS_SESSION, &error);
    ASSERT_TRUE(ours) << error.message;
    const std::string daemon = dbus_bus_get_unique_name(tu_dbus_connection_get(ours));
    EXPECT_EQ(owner_of(other, "Audio7"), daemon);
    // The device's own watch, shared.
    tu_reserve_monitor_wrapper *watch = tu_reserve_monitor_wrapper_get(core, "Audio7");
    ASSERT_TRUE(watch);

    // A stronger program asks for the card.
    holder_state h;
    h.answer = -1;  // and keeps it
    rd_device *got = nullptr;
    std::atomic<int> result{1};
    std::thread requester([&] {
        result = rd_acquire(&got, other, "Audio7", "other", 10, holder_cb, nullptr);
        tu_mainloop_wakeup(loop);
    });
    tu_test::run_until(loop, [&] { return result != 1; });
    requester.join();
    ASSERT_EQ(result.load(), 0);
    rd_set_userdata(got, &h);
    EXPECT_EQ(sink->state, TU_SINK_SUSPENDED);
    EXPECT_EQ(owner_of(other, "Audio7"), dbus_bus_get_unique_name(other));
    // The owner change reaches the device's watch, which leaves the device suspended.
    tu_test::run_until(loop, [&] { return tu_reserve_monitor_wrapper_busy(watch); });
    EXPECT_EQ(sink->state, TU_SINK_SUSPENDED);

    {
        // A resume is refused while the other program keeps the card (it answers our weaker
        // request without being asked).
        dispatcher d(other);
        EXPECT_EQ(tu_sink_suspend(sink, false, TU_SUSPEND_APPLICATION), -TU_ERR_BUSY);
        EXPECT_EQ(sink->state, TU_SINK_SUSPENDED);

        // Nor is a second device made on that card.
        EXPECT_EQ(tu_module_load(core, "module-alsa-sink", "device=tutestcard:7 sink_name=second"), nullptr);
    }

    // The other program lets the card go: the device resumes and holds the card again.
    rd_release(got);
    tu_test::run_until(loop, [&] { return TU_SINK_IS_OPENED(sink->state); });
    EXPECT_EQ(owner_of(other, "Audio7"), daemon);

    tu_reserve_monitor_wrapper_unref(watch);
    tu_module_unload(core, m, true);
    EXPECT_EQ(owner_of(other, "Audio7"), "") << "the card is given back with the device";
    tu_dbus_connection_unref(ours);
    disconnect(other);
    tu_core_unref(core);
    tu_mainloop_free(loop);
}

} // namespace
