// The core's shared bus connections on the private bus: one per bus and core, found in the
// shared-object map, closed with the last reference, three buses kept apart, and an unreachable
// bus reported without leaving anything behind.

#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include <tunra/mainloop.h>

#include "../common/runtime/log_capture.h"
#include "core/core.h"
#include "core/dbus-shared.h"
#include "core/shared.h"
#include "dbus_fixture.h"

namespace {

struct DBusSharedTest : testing::Test {
    tu_mainloop *loop = nullptr;
    tu_core *core = nullptr;

    static void SetUpTestSuite() { ASSERT_FALSE(tu_test::private_bus::address().empty()); }

    void SetUp() override {
        loop = tu_mainloop_new();
        core = tu_core_new(tu_mainloop_get_api(loop), false, 0);
        ASSERT_TRUE(core);
    }

    void TearDown() override {
        tu_core_unref(core);
        tu_mainloop_free(loop);
    }

    tu_dbus_connection *get(DBusBusType type) {
        DBusError error;
        dbus_error_init(&error);
        tu_dbus_connection *c = tu_dbus_bus_get(core, type, &error);
        EXPECT_TRUE(c) << error.message;
        dbus_error_free(&error);
        return c;
    }

    // Whether the bus still knows the unique name: it forgets it once the connection closes.
    bool bus_knows(DBusConnection *asker, const std::string &name) {
        DBusMessage *m = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                                      "NameHasOwner");
        const char *n = name.c_str();
        dbus_message_append_args(m, DBUS_TYPE_STRING, &n, DBUS_TYPE_INVALID);
        DBusMessage *r = tu_test::call(loop, asker, m);
        dbus_bool_t has = FALSE;
        EXPECT_TRUE(r && dbus_message_get_args(r, nullptr, DBUS_TYPE_BOOLEAN, &has, DBUS_TYPE_INVALID));
        if (r)
            dbus_message_unref(r);
        return has;
    }
};

// Two gets give one connection; it stays open through the first unref and closes with the second,
// taking its shared-object entry along; the next get opens a new one.
TEST_F(DBusSharedTest, OneConnectionPerBusUntilTheLastReference) {
    tu_dbus_connection *a = get(DBUS_BUS_SESSION);
    tu_dbus_connection *b = get(DBUS_BUS_SESSION);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(tu_shared_get(core, "dbus-connection-session"), a);
    std::string first = dbus_bus_get_unique_name(tu_dbus_connection_get(a));

    tu_dbus_connection *observer = get(DBUS_BUS_SYSTEM);  // another connection to ask the bus
    DBusConnection *oc = tu_dbus_connection_get(observer);

    tu_dbus_connection_unref(a);
    EXPECT_EQ(tu_shared_get(core, "dbus-connection-session"), b);
    EXPECT_TRUE(bus_knows(oc, first));

    tu_dbus_connection_unref(b);
    EXPECT_EQ(tu_shared_get(core, "dbus-connection-session"), nullptr);
    EXPECT_FALSE(bus_knows(oc, first));

    tu_dbus_connection *c = get(DBUS_BUS_SESSION);
    ASSERT_TRUE(c);
    EXPECT_NE(std::string(dbus_bus_get_unique_name(tu_dbus_connection_get(c))), first);
    EXPECT_EQ(tu_dbus_connection_ref(c), c);
    tu_dbus_connection_unref(c);
    tu_dbus_connection_unref(c);

    tu_dbus_connection_unref(observer);
}

// Session, system and starter are three shared objects with three connections, even when (as
// here) the three addresses name the same bus.
TEST_F(DBusSharedTest, ThreeBusesThreeObjects) {
    struct bus {
        DBusBusType type;
        const char *name;
    } buses[] = {{DBUS_BUS_SESSION, "dbus-connection-session"},
                 {DBUS_BUS_SYSTEM, "dbus-connection-system"},
                 {DBUS_BUS_STARTER, "dbus-connection-starter"}};

    tu_dbus_connection *conns[3];
    for (int i = 0; i < 3; i++) {
        conns[i] = get(buses[i].type);
        ASSERT_TRUE(conns[i]);
        EXPECT_EQ(tu_shared_get(core, buses[i].name), conns[i]);
    }
    EXPECT_NE(conns[0], conns[1]);
    EXPECT_NE(conns[1], conns[2]);
    EXPECT_NE(conns[0], conns[2]);
    EXPECT_NE(tu_dbus_connection_get(conns[0]), tu_dbus_connection_get(conns[2]));

    tu_dbus_connection_unref(conns[1]);
    EXPECT_EQ(tu_shared_get(core, "dbus-connection-system"), nullptr);
    EXPECT_EQ(tu_shared_get(core, "dbus-connection-session"), conns[0]);
    EXPECT_EQ(tu_shared_get(core, "dbus-connection-starter"), conns[2]);
    tu_dbus_connection_unref(conns[0]);
    tu_dbus_connection_unref(conns[2]);
}

// libdbus reads the bus addresses once per process, so the unreachable bus is tried in a child
// that resets libdbus first (no connection is open at that point).
TEST_F(DBusSharedTest, UnreachableBusLeavesNothingBehind) {
    auto r = tu_test::run_logged({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tu-test-bus"}}, [&] {
        dbus_shutdown();
        DBusError error;
        dbus_error_init(&error);
        tu_dbus_connection *c = tu_dbus_bus_get(core, DBUS_BUS_SESSION, &error);
        if (c)
            return 1;
        if (!dbus_error_is_set(&error))
            return 2;
        if (tu_shared_get(core, "dbus-connection-session"))
            return 3;
        dbus_error_free(&error);
        return 0;
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

TEST_F(DBusSharedTest, BadTypeAborts) {
    EXPECT_DEATH(tu_dbus_bus_get(core, (DBusBusType) 3, nullptr), "Code should not be reached");
}

} // namespace
