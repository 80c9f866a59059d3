// The main loop driven by one thread and poked by another: quit and wakeup end a poll that waits
// without limit, and the threaded-loop pattern (a lock held while the loop runs, released by the
// poll function around the wait) lets another thread add events that the loop then picks up
// without any explicit wakeup. A lost wake-up ends in the guard timer, a minute away.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <tunra/mainloop.h>
#include <tunra/timeval.h>

#include "runtime/rtclock.h"

namespace {

constexpr int GUARD_RETVAL = -4242;

void arm_guard(tu_mainloop_api *api) {
    struct timeval tv;
    tu_timeval_rtstore(&tv, tu_rtclock_now() + 60 * TU_USEC_PER_SEC, true);
    api->time_new(
        api, &tv, [](tu_mainloop_api *a, tu_time_event *, const struct timeval *, void *) { a->quit(a, GUARD_RETVAL); },
        nullptr);
}

// Counts entries into the poll function, then polls for real.
struct counting_poll {
    std::atomic<int> entries{0};

    static int func(struct pollfd *ufds, unsigned long nfds, int timeout, void *userdata) {
        static_cast<counting_poll *>(userdata)->entries.fetch_add(1, std::memory_order_release);
        return poll(ufds, (nfds_t) nfds, timeout);
    }

    void wait_for(int n) const {
        while (entries.load(std::memory_order_acquire) < n)
            std::this_thread::yield();
    }
};

TEST(MainloopThreads, QuitFromAnotherThreadEndsAWaitingRun) {
    tu_mainloop *m = tu_mainloop_new();
    ASSERT_NE(m, nullptr);
    arm_guard(tu_mainloop_get_api(m));
    counting_poll cp;
    tu_mainloop_set_poll_func(m, counting_poll::func, &cp);

    int rc = -1, retval = 0;
    std::thread loop([&] { rc = tu_mainloop_run(m, &retval); });
    cp.wait_for(1);
    tu_mainloop_quit(m, 7);
    loop.join();

    EXPECT_EQ(rc, 0);
    EXPECT_EQ(retval, 7);
    tu_mainloop_free(m);
}

TEST(MainloopThreads, WakeupFromAnotherThreadEndsAWaitingIteration) {
    tu_mainloop *m = tu_mainloop_new();
    ASSERT_NE(m, nullptr);
    arm_guard(tu_mainloop_get_api(m));
    counting_poll cp;
    tu_mainloop_set_poll_func(m, counting_poll::func, &cp);

    for (int round = 1; round <= 20; round++) {
        int rc = -1;
        std::thread loop([&] { rc = tu_mainloop_iterate(m, 1, nullptr); });
        cp.wait_for(round);
        tu_mainloop_wakeup(m);
        loop.join();
        ASSERT_EQ(rc, 0) << "round " << round; // woken, nothing dispatched, not the guard's quit
    }
    tu_mainloop_free(m);
}

// What the threaded main loop does: its thread runs the loop holding a lock that the poll function
// releases while waiting; other threads take the lock and change events.
struct locked_loop {
    std::mutex lock;
    tu_mainloop *m = nullptr;
    tu_mainloop_api *api = nullptr;
    std::thread::id loop_thread;
    std::atomic<bool> finished{false};
    int retval = 0;

    // Protected by lock; written by callbacks, which run in the loop thread with the lock held.
    int done = 0;
    bool wrong_thread = false;

    static int poll_unlocked(struct pollfd *ufds, unsigned long nfds, int timeout, void *userdata) {
        auto *l = static_cast<locked_loop *>(userdata);
        l->lock.unlock();
        int r = poll(ufds, (nfds_t) nfds, timeout);
        l->lock.lock();
        return r;
    }

    void run() {
        std::lock_guard<std::mutex> g(lock);
        loop_thread = std::this_thread::get_id();
        tu_mainloop_run(m, &retval);
        finished.store(true, std::memory_order_release);
    }

    void note_call() {
        if (std::this_thread::get_id() != loop_thread)
            wrong_thread = true;
        done++;
    }

    // Waits until `done` reaches n or the loop ended.
    bool wait_done(int n) {
        for (;;) {
            {
                std::lock_guard<std::mutex> g(lock);
                if (done >= n)
                    return true;
            }
            if (finished.load(std::memory_order_acquire))
                return false;
            std::this_thread::yield();
        }
    }
};

TEST(MainloopThreads, EventsAddedUnderTheLockWakeTheLoop) {
    locked_loop l;
    l.m = tu_mainloop_new();
    ASSERT_NE(l.m, nullptr);
    l.api = tu_mainloop_get_api(l.m);
    arm_guard(l.api);
    tu_mainloop_set_poll_func(l.m, locked_loop::poll_unlocked, &l);

    int p[2];
    ASSERT_EQ(pipe(p), 0);

    std::thread loop([&] { l.run(); });

    constexpr int ROUNDS = 300;
    for (int i = 0; i < ROUNDS; i++) {
        {
            std::lock_guard<std::mutex> g(l.lock);
            switch (i % 3) {
            case 0:
                l.api->defer_new(
                    l.api,
                    [](tu_mainloop_api *a, tu_defer_event *e, void *ud) {
                        static_cast<locked_loop *>(ud)->note_call();
                        a->defer_free(e);
                    },
                    &l);
                break;
            case 1: {
                struct timeval tv;
                tu_timeval_rtstore(&tv, tu_rtclock_now(), true);
                l.api->time_new(
                    l.api, &tv,
                    [](tu_mainloop_api *a, tu_time_event *e, const struct timeval *, void *ud) {
                        static_cast<locked_loop *>(ud)->note_call();
                        a->time_free(e);
                    },
                    &l);
                break;
            }
            case 2:
                EXPECT_EQ(write(p[1], "x", 1), 1);
                l.api->io_new(
                    l.api, p[0], TU_IO_EVENT_INPUT,
                    [](tu_mainloop_api *a, tu_io_event *e, int fd, tu_io_event_flags_t, void *ud) {
                        char c;
                        EXPECT_EQ(read(fd, &c, 1), 1);
                        static_cast<locked_loop *>(ud)->note_call();
                        a->io_free(e);
                    },
                    &l);
                break;
            }
        }
        bool ran = l.wait_done(i + 1);
        EXPECT_TRUE(ran) << "round " << i << ": the loop ended (guard) before the event ran";
        if (!ran)
            break;
    }

    tu_mainloop_quit(l.m, 9);
    loop.join();

    EXPECT_EQ(l.retval, 9);
    EXPECT_EQ(l.done, ROUNDS);
    EXPECT_FALSE(l.wrong_thread);
    tu_mainloop_free(l.m);
    close(p[0]);
    close(p[1]);
}

} // namespace
