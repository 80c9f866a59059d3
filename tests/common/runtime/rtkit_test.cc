// The RealtimeKit client against a mock service on a private bus: method names, argument types
// and values, the calling thread's id for thread 0, and the mapping of D-Bus errors to errno
// values.

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "rtkit_mock.h"
#include "runtime/rtkit.h"

namespace {

using tu_test::mock_call;

// Runs the client against one daemon and one mock shared by the whole suite, while each test gets
// its own connection and an empty call log. A test first installs a method's behaviour in the
// mock, then calls the client through that connection, and finally checks the return value or the
// recorded calls. The bus must be up before the mock starts, since the mock connects to it by
// address.
class Rtkit : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bus = new tu_test::private_bus;
        ASSERT_TRUE(bus->start());
        mock = new tu_test::rtkit_mock;
        ASSERT_TRUE(mock->start(*bus));
    }
    static void TearDownTestSuite() {
        // The mock goes first: its destructor ends the Python process and closes its connection
        // while the daemon is still running.
        delete mock;
        delete bus;
        mock = nullptr;
        bus = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(mock, nullptr);
        // The mock outlives each test, so calls left from an earlier one would upset the exact
        // size checks.
        ASSERT_TRUE(mock->clear_calls());
        c = bus->connect();
        ASSERT_NE(c, nullptr);
    }
    // Also works when SetUp stopped before connecting: c is then null, which close_connection
    // ignores.
    void TearDown() override { tu_test::close_connection(c); }

    static tu_test::private_bus *bus;
    static tu_test::rtkit_mock *mock;
    DBusConnection *c = nullptr;
};

tu_test::private_bus *Rtkit::bus = nullptr;
tu_test::rtkit_mock *Rtkit::mock = nullptr;

TEST_F(Rtkit, SendsThreadAndPriorityWithTheirTypes) {
    ASSERT_TRUE(mock->set_method("MakeThreadRealtime", "tu", ""));
    ASSERT_TRUE(mock->set_method("MakeThreadHighPriority", "ti", ""));

    EXPECT_EQ(rtkit_make_realtime(c, 0, 7), 0);
    EXPECT_EQ(rtkit_make_realtime(c, 4321, 99), 0);
    EXPECT_EQ(rtkit_make_high_priority(c, 0, -13), 0);
    EXPECT_EQ(rtkit_make_high_priority(c, 4321, 5), 0);

    // The client runs on this same thread, so a thread argument of 0 must reach the mock as this
    // id.
    const int64_t tid = syscall(SYS_gettid);
    auto rt = mock->calls("MakeThreadRealtime");
    ASSERT_EQ(rt.size(), 2u);
    EXPECT_EQ(rt[0].signature, "tu");
    EXPECT_EQ(rt[0].values, (std::vector<int64_t>{tid, 7}));
    EXPECT_EQ(rt[1].values, (std::vector<int64_t>{4321, 99}));

    auto hp = mock->calls("MakeThreadHighPriority");
    ASSERT_EQ(hp.size(), 2u);
    EXPECT_EQ(hp[0].signature, "ti");
    // The "i" argument is signed, so -13 is still -13 once widened to int64_t.
    EXPECT_EQ(hp[0].values, (std::vector<int64_t>{tid, -13}));
    EXPECT_EQ(hp[1].values, (std::vector<int64_t>{4321, 5}));
}

// Names without a mapping of their own, even ones outside the D-Bus namespace, come back as -EIO.
TEST_F(Rtkit, ErrorsMapToErrnoValues) {
    struct Case {
        const char *name;
        int expected;
    } cases[] = {
        {"org.freedesktop.DBus.Error.NoMemory", -ENOMEM},
        {"org.freedesktop.DBus.Error.ServiceUnknown", -ENOENT},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", -ENOENT},
        {"org.freedesktop.DBus.Error.AccessDenied", -EACCES},
        {"org.freedesktop.DBus.Error.AuthFailed", -EACCES},
        {"org.freedesktop.DBus.Error.Failed", -EIO},
        {"org.freedesktop.DBus.Error.LimitsExceeded", -EIO},
        {"org.example.Refused", -EIO},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // Installed anew in each round, so the calls below meet this case's error.
        ASSERT_TRUE(mock->set_failing_method("MakeThreadRealtime", "tu", k.name));
        ASSERT_TRUE(mock->set_failing_method("MakeThreadHighPriority", "ti", k.name));
        EXPECT_EQ(rtkit_make_realtime(c, 0, 3), k.expected);
        EXPECT_EQ(rtkit_make_high_priority(c, 0, -3), k.expected);
    }
}

// On a bus where nobody owns the name, the bus itself answers ServiceUnknown.
TEST(RtkitWithoutService, ServiceUnknownIsEnoent) {
    tu_test::private_bus empty;
    ASSERT_TRUE(empty.start());
    DBusConnection *c = empty.connect();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(rtkit_make_realtime(c, 0, 3), -ENOENT);
    EXPECT_EQ(rtkit_make_high_priority(c, 0, -3), -ENOENT);
    // Closed before empty goes out of scope and its destructor stops the daemon.
    tu_test::close_connection(c);
}

} // namespace
