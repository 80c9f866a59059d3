// The threaded main loop with real program threads against its loop thread: the signal and accept
// hand-over, broadcasts to several waiters, and the recursive lock contended by several threads
// while the loop dispatches. Built also under ThreadSanitizer, which checks that everything the
// tests share is protected by the loop's lock.
//
// Nothing here depends on timing: every wait is for a condition under the lock.

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include <tunra/mainloop-api.h>
#include <tunra/thread-mainloop.h>

namespace {

struct loop_deleter {
    void operator()(tu_threaded_mainloop *m) const { tu_threaded_mainloop_free(m); }
};
using loop_ptr = std::unique_ptr<tu_threaded_mainloop, loop_deleter>;

// A deferred event that calls step(userdata) once in every iteration of the loop until step
// returns false; then it disables itself and frees itself.
struct repeater {
    tu_threaded_mainloop *m;
    bool (*step)(void *userdata);
    void *userdata;
};

void repeater_cb(tu_mainloop_api *a, tu_defer_event *e, void *userdata) {
    auto *r = static_cast<repeater *>(userdata);
    if (!r->step(r->userdata)) {
        a->defer_enable(e, 0);
        a->defer_free(e);
    }
}

// Call with the lock held (or before start).
void start_repeater(repeater *r) {
    tu_mainloop_api *a = tu_threaded_mainloop_get_api(r->m);
    ASSERT_NE(a->defer_new(a, repeater_cb, r), nullptr);
}

// A callback hands values one by one to a program thread with signal(m, 1). Each value is held in
// one slot, so a signal that returned before its accept would let the next value overwrite one
// that was never read, or let the callback see the slot still full.
TEST(ThreadedMainloopThreads, SignalWithAcceptHandsEveryValueOverBeforeTheNextOne) {
    constexpr int N = 200;
    loop_ptr m(tu_threaded_mainloop_new());
    ASSERT_TRUE(m);

    struct shared {
        tu_threaded_mainloop *m;
        int slot = 0;       // the value on offer, 0 when empty
        int produced = 0;
        int overwritten = 0;  // the callback found its previous value unread after the accept
        bool in_thread_ok = true;
    } s;
    s.m = m.get();

    repeater r{m.get(),
               [](void *p) {
                   auto *s = static_cast<shared *>(p);
                   if (!tu_threaded_mainloop_in_thread(s->m))
                       s->in_thread_ok = false;
                   s->slot = ++s->produced;
                   tu_threaded_mainloop_signal(s->m, 1);
                   // The waiter has accepted, and it empties the slot before accepting.
                   if (s->slot != 0)
                       s->overwritten++;
                   return s->produced < N;
               },
               &s};

    std::vector<int> received;
    tu_threaded_mainloop_lock(m.get());
    start_repeater(&r);
    ASSERT_EQ(tu_threaded_mainloop_start(m.get()), 0);
    EXPECT_EQ(tu_threaded_mainloop_in_thread(m.get()), 0);
    while ((int) received.size() < N) {
        // Test before waiting: a signal given while this thread was not waiting is lost.
        while (s.slot == 0)
            tu_threaded_mainloop_wait(m.get());
        received.push_back(s.slot);
        s.slot = 0;
        tu_threaded_mainloop_accept(m.get());
    }
    tu_threaded_mainloop_unlock(m.get());

    tu_threaded_mainloop_stop(m.get());
    std::vector<int> expected;
    for (int i = 1; i <= N; i++)
        expected.push_back(i);
    EXPECT_EQ(received, expected);
    EXPECT_EQ(s.overwritten, 0);
    EXPECT_TRUE(s.in_thread_ok);
}

// One broadcast wakes every waiting thread: several program threads each wait for every
// generation the loop announces with signal(m, 0), and the loop announces the next one only once
// all have seen the current one (so no thread can miss one by not waiting at the time).
TEST(ThreadedMainloopThreads, SignalWakesEveryWaiterAndLockRecursesInEach) {
    constexpr int THREADS = 4;
    constexpr int GENERATIONS = 50;
    loop_ptr m(tu_threaded_mainloop_new());
    ASSERT_TRUE(m);

    struct shared {
        tu_threaded_mainloop *m;
        int generation = 0;
        int seen = 0;  // threads that have seen the current generation
    } s;
    s.m = m.get();

    // The loop thread steps the generation whenever every thread has seen the last one.
    repeater r{m.get(),
               [](void *p) {
                   auto *s = static_cast<shared *>(p);
                   if (s->seen == THREADS && s->generation < GENERATIONS) {
                       s->generation++;
                       s->seen = 0;
                       tu_threaded_mainloop_signal(s->m, 0);
                   }
                   return s->generation < GENERATIONS;
               },
               &s};
    s.seen = THREADS;
    start_repeater(&r);
    ASSERT_EQ(tu_threaded_mainloop_start(m.get()), 0);

    std::vector<std::vector<int>> seen_by(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            int last = 0;
            tu_threaded_mainloop_lock(m.get());
            while (last < GENERATIONS) {
                while (s.generation == last)
                    tu_threaded_mainloop_wait(m.get());
                last = s.generation;
                // Taken again in code that already holds it: the lock is recursive.
                tu_threaded_mainloop_lock(m.get());
                seen_by[t].push_back(last);
                s.seen++;
                tu_threaded_mainloop_unlock(m.get());
            }
            tu_threaded_mainloop_unlock(m.get());
        });
    }
    for (auto &th : threads)
        th.join();
    tu_threaded_mainloop_stop(m.get());

    std::vector<int> all;
    for (int i = 1; i <= GENERATIONS; i++)
        all.push_back(i);
    for (int t = 0; t < THREADS; t++)
        EXPECT_EQ(seen_by[t], all) << "thread " << t;
}

// Several threads take the lock recursively many times while the loop thread keeps dispatching and
// changes the same counter in its callbacks: no update is lost on either side, and the loop gets
// its turn although the program threads hammer the lock.
TEST(ThreadedMainloopThreads, RecursiveLockFromSeveralThreadsExcludesTheLoopThread) {
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 2000;
    constexpr int LOOP_STEPS = 500;
    loop_ptr m(tu_threaded_mainloop_new());
    ASSERT_TRUE(m);

    struct shared {
        tu_threaded_mainloop *m;
        long counter = 0;
        int loop_steps = 0;
    } s;
    s.m = m.get();

    repeater r{m.get(),
               [](void *p) {
                   auto *s = static_cast<shared *>(p);
                   s->counter++;
                   if (++s->loop_steps == LOOP_STEPS)
                       tu_threaded_mainloop_signal(s->m, 0);
                   return s->loop_steps < LOOP_STEPS;
               },
               &s};
    start_repeater(&r);
    ASSERT_EQ(tu_threaded_mainloop_start(m.get()), 0);

    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < ROUNDS; i++) {
                tu_threaded_mainloop_lock(m.get());
                tu_threaded_mainloop_lock(m.get());
                const long before = s.counter;
                s.counter = before + 1;
                tu_threaded_mainloop_unlock(m.get());
                // Still held once: nothing else may have changed it meanwhile.
                EXPECT_EQ(s.counter, before + 1);
                tu_threaded_mainloop_unlock(m.get());
            }
        });
    }
    for (auto &th : threads)
        th.join();

    tu_threaded_mainloop_lock(m.get());
    while (s.loop_steps < LOOP_STEPS)
        tu_threaded_mainloop_wait(m.get());
    EXPECT_EQ(s.counter, (long) THREADS * ROUNDS + LOOP_STEPS);
    tu_threaded_mainloop_unlock(m.get());

    tu_threaded_mainloop_stop(m.get());
}

}  // namespace
