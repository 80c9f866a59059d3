// Pollable semaphore with real threads: ping-pong between two threads that hand a plain counter
// back and forth (ThreadSanitizer sees a race if a wait returns without the matching post), with
// one side blocking in tu_fdsem_wait() and the other sleeping in poll() between the poll hooks;
// and several posters racing against one waiter. A lost wake-up hangs the test.

#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/fdsem.h"

namespace {

// Waits the way a poll loop does.
void poll_wait(tu_fdsem *f) {
    for (;;) {
        if (tu_fdsem_before_poll(f) < 0)
            return;
        struct pollfd p = {tu_fdsem_get(f), POLLIN, 0};
        while (poll(&p, 1, -1) < 0)
            ;
        if (tu_fdsem_after_poll(f) > 0)
            return;
    }
}

TEST(FdsemThreads, PingPong) {
    constexpr int ROUNDS = 20000;
    tu_fdsem *ping = tu_fdsem_new(), *pong = tu_fdsem_new();
    ASSERT_NE(ping, nullptr);
    ASSERT_NE(pong, nullptr);

    long counter = 0; // plain: each side touches it only between a wait and its own post

    std::thread other([&] {
        for (int i = 0; i < ROUNDS; i++) {
            poll_wait(ping);
            counter++;
            tu_fdsem_post(pong);
        }
    });

    for (int i = 0; i < ROUNDS; i++) {
        counter++;
        tu_fdsem_post(ping);
        tu_fdsem_wait(pong);
    }
    other.join();

    EXPECT_EQ(counter, 2L * ROUNDS);
    EXPECT_EQ(tu_fdsem_try(ping), 0);
    EXPECT_EQ(tu_fdsem_try(pong), 0);
    tu_fdsem_free(ping);
    tu_fdsem_free(pong);
}

// Posts do not accumulate, so the waiter cannot count them; instead every poster raises `done`
// before its last post, and the waiter keeps waiting until it sees all of them done. The waiter
// alternates between the blocking wait, the poll hooks and try.
TEST(FdsemThreads, ManyPostersOneWaiter) {
    constexpr int POSTERS = 3;
    constexpr int POSTS = 20000;
    tu_fdsem *f = tu_fdsem_new();
    ASSERT_NE(f, nullptr);

    std::atomic<int> done{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < POSTERS; t++)
        posters.emplace_back([&] {
            for (int i = 0; i < POSTS; i++)
                tu_fdsem_post(f);
            done++;
            tu_fdsem_post(f);
        });

    // The waiter waits at least once, even when every poster is through before it starts: a post
    // is still pending then.
    long wakes = 0;
    do {
        switch (wakes++ % 3) {
        case 0:
            tu_fdsem_wait(f);
            break;
        case 1:
            poll_wait(f);
            break;
        case 2:
            if (!tu_fdsem_try(f))
                tu_fdsem_wait(f);
            break;
        }
    } while (done.load() < POSTERS);
    for (auto &p : posters)
        p.join();

    EXPECT_GT(wakes, 0);
    EXPECT_LE(wakes, (long) POSTERS * (POSTS + 1));
    tu_fdsem_free(f);
}

} // namespace
