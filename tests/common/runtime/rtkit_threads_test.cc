// Thread 0 names the calling thread by its kernel thread id, not the process id: a call made from
// a second thread carries that thread's id.

#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "rtkit_mock.h"
#include "runtime/rtkit.h"

namespace {

TEST(RtkitThreads, ThreadZeroIsTheCallingThread) {
    tu_test::private_bus bus;
    ASSERT_TRUE(bus.start());
    tu_test::rtkit_mock mock;
    ASSERT_TRUE(mock.start(bus));
    ASSERT_TRUE(mock.set_method("MakeThreadRealtime", "tu", ""));

    int64_t tid = 0;
    int r = -1;
    std::thread t([&] {
        DBusConnection *c = bus.connect();
        if (!c)
            return;
        tid = syscall(SYS_gettid);
        r = rtkit_make_realtime(c, 0, 4);
        tu_test::close_connection(c);
    });
    t.join();

    ASSERT_EQ(r, 0);
    ASSERT_NE(tid, (int64_t) getpid());
    auto calls = mock.calls("MakeThreadRealtime");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].values, (std::vector<int64_t>{tid, 4}));
}

} // namespace
