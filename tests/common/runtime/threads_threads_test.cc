// Threads, locks, semaphores and one-time initialisation, with real racing threads.

#include <limits.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/xmalloc.h>

#include "child_process.h"
#include "runtime/mutex.h"
#include "runtime/once.h"
#include "runtime/semaphore.h"
#include "runtime/thread.h"

namespace {

// Drives the thread, lock, TLS and one-time wrappers with live threads and checks what those
// threads leave behind. Tests pass a context, often a struct on their own stack, as the thread
// argument, and read the results after joining or freeing the thread, so the context must outlive
// it. Semaphores that start at zero act as gates which hold threads back until the test posts. The
// racing tests release kRacers threads on fresh objects round after round, then compare what they
// saw once all have ended.
std::string kernel_name() {
    // Linux thread names take at most 16 bytes with the terminator, so the zeroed 17th byte keeps
    // the string terminated in any case.
    char name[17] = {};
    prctl(PR_GET_NAME, name);
    return name;
}

// Filled in by the new thread and read by the test after the join, so it needs no lock.
struct name_probe {
    std::string record_name, kernel;
    tu_thread *self = nullptr;
};

void probe_names(void *p) {
    auto *probe = static_cast<name_probe *>(p);
    probe->self = tu_thread_self();
    probe->record_name = tu_thread_get_name(tu_thread_self());
    probe->kernel = kernel_name();
}

TEST(Thread, NamesReachKernelAndRecord) {
    // Pairs the name asked for with the name the kernel keeps. The kernel holds 15 characters, so
    // the long name ends at "a-thread-name-l", while the thread's own record must still give it in
    // full.
    const std::vector<std::pair<const char *, const char *>> cases = {
        {"alsa-sink", "alsa-sink"},
        {"a-thread-name-longer-than-fifteen", "a-thread-name-l"},
    };
    for (auto &[name, kernel] : cases) {
        name_probe probe;
        tu_thread *t = tu_thread_new(name, probe_names, &probe);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(tu_thread_join(t), 0);
        EXPECT_EQ(tu_thread_join(t), -1);  // a second join does not block
        // The handle a thread gets for itself must be the one its creator holds.
        EXPECT_EQ(probe.self, t);
        EXPECT_EQ(probe.record_name, name);
        EXPECT_EQ(probe.kernel, kernel);
        EXPECT_FALSE(tu_thread_is_running(t));
        tu_thread_free(t);
    }
}

TEST(Thread, SelfOfForeignThreadIsStable) {
    // The test's own thread was not made by tu_thread_new, so this covers a thread that the
    // library did not start. Both calls must yield one record, or the name and data set below
    // could be lost between calls.
    tu_thread *a = tu_thread_self();
    EXPECT_EQ(a, tu_thread_self());
    EXPECT_EQ(std::string(tu_thread_get_name(a)), kernel_name());

    // At 12 characters the new name fits the kernel's limit, so record and kernel can be compared
    // with the same string.
    tu_thread_set_name(a, "renamed-main");
    EXPECT_EQ(std::string(tu_thread_get_name(a)), "renamed-main");
    EXPECT_EQ(kernel_name(), "renamed-main");

    int x = 0;
    tu_thread_set_data(a, &x);
    EXPECT_EQ(tu_thread_get_data(a), &x);
    tu_thread_yield();
}

// Both semaphores start at 0: the thread posts started and then blocks on release until the test
// posts it.
struct gate {
    tu_semaphore *started, *release;
};

void wait_at_gate(void *p) {
    auto *g = static_cast<gate *>(p);
    tu_semaphore_post(g->started);
    tu_semaphore_wait(g->release);
}

TEST(Thread, RunningWhileFunctionRuns) {
    gate g{tu_semaphore_new(0), tu_semaphore_new(0)};
    tu_thread *t = tu_thread_new("gate", wait_at_gate, &g);
    // Without this wait the thread might not have entered its function yet. After it, the thread
    // cannot return before release is posted, so the running check has a certain answer.
    tu_semaphore_wait(g.started);
    EXPECT_TRUE(tu_thread_is_running(t));
    // Has to come before the join, which would otherwise wait for a thread still blocked at the
    // gate.
    tu_semaphore_post(g.release);
    tu_thread_join(t);
    EXPECT_FALSE(tu_thread_is_running(t));
    tu_thread_free(t);

    // A function that returns at once: running drops to false whichever side counts first.
    for (int i = 0; i < 50; i++) {
        tu_thread *q = tu_thread_new(nullptr, [](void *) {}, nullptr);
        tu_thread_join(q);
        EXPECT_FALSE(tu_thread_is_running(q));
        tu_thread_free(q);
    }
    tu_semaphore_free(g.started);
    tu_semaphore_free(g.release);
}

TEST(Tls, ValuesArePerThreadAndFreedAtExit) {
    // Static, so that the lambda can count without a capture; a lambda with captures does not
    // convert to a plain function pointer.
    static std::atomic<int> freed{0};
    tu_tls *tls = tu_tls_new([](void *p) {
        freed++;
        tu_xfree(p);
    });
    ASSERT_NE(tls, nullptr);
    EXPECT_EQ(tu_tls_get(tls), nullptr);
    int mine = 1;
    EXPECT_EQ(tu_tls_set(tls, &mine), nullptr);

    tu_thread *t = tu_thread_new("tls", [](void *p) {
        auto *slot = static_cast<tu_tls *>(p);
        // The main thread has already stored &mine, so a null here shows that the slot's value is
        // not shared.
        EXPECT_EQ(tu_tls_get(slot), nullptr);
        tu_tls_set(slot, tu_xstrdup("thread value"));
    }, tls);
    // There is no join, so the count below relies on tu_thread_free returning after the thread has
    // ended and its destructor has run.
    tu_thread_free(t);

    EXPECT_EQ(freed.load(), 1);
    // Setting a value hands back the previous one. This also takes the stack address &mine out of
    // the slot, since the destructor would pass it to tu_xfree.
    EXPECT_EQ(tu_tls_set(tls, nullptr), &mine);
    tu_tls_free(tls);
}

// The process has a fixed number of keys; once they are taken, creation says so instead of
// handing out a slot that is none. In a child of its own, so the keys taken by the test never
// starve anything else.
TEST(Tls, RunningOutOfKeysIsReported) {
    EXPECT_EQ(tu_test::in_child([] {
                  std::vector<tu_tls *> all;
                  // Makes one attempt more than there can be keys. If all of them succeeded, the
                  // vector would hold PTHREAD_KEYS_MAX + 1 slots and the check below would fail.
                  for (int i = 0; i <= PTHREAD_KEYS_MAX; i++) {
                      tu_tls *t = tu_tls_new(nullptr);
                      if (!t)
                          break;
                      all.push_back(t);
                  }
                  EXPECT_LT(all.size(), (size_t) PTHREAD_KEYS_MAX + 1);
                  // Every slot handed out is a real one.
                  for (tu_tls *t : all)
                      tu_tls_free(t);
              }),
              0);
}

TEST(Mutex, TryLockAndRecursion) {
    struct ctx {
        tu_mutex *m;
        bool got;
    };
    for (bool inherit : {false, true}) {
        // got starts as true, so the later EXPECT_FALSE passes only if the thread really ran and
        // was refused the lock.
        ctx c{tu_mutex_new(false, inherit), true};
        tu_mutex_lock(c.m);
        tu_thread *t = tu_thread_new("try", [](void *p) {
            auto *c = static_cast<ctx *>(p);
            c->got = tu_mutex_try_lock(c->m);
        }, &c);
        // Waits for the thread before c.got is read; the mutex stays locked until then, so the
        // attempt cannot succeed by good timing.
        tu_thread_free(t);
        EXPECT_FALSE(c.got);
        tu_mutex_unlock(c.m);
        EXPECT_TRUE(tu_mutex_try_lock(c.m));
        tu_mutex_unlock(c.m);
        tu_mutex_free(c.m);
    }

    tu_mutex *r = tu_mutex_new(true, true);
    tu_mutex_lock(r);
    // The same thread takes the lock a second time while holding it, so two unlocks are needed
    // before it can be freed.
    EXPECT_TRUE(tu_mutex_try_lock(r));
    tu_mutex_unlock(r);
    tu_mutex_unlock(r);
    tu_mutex_free(r);
}

TEST(Mutex, ConditionHandsOverCounter) {
    // The parity of value says whose turn it is: the main thread raises even values, the other
    // thread odd ones. Main makes 0 into 1, the thread makes 1 into 2, and 1000 turns each end at
    // 2000.
    struct shared {
        tu_mutex *m = tu_mutex_new(false, false);
        tu_cond *c = tu_cond_new();
        int value = 0;
    } s;

    tu_thread *t = tu_thread_new("cond", [](void *p) {
        auto *s = static_cast<shared *>(p);
        for (int i = 0; i < 1000; i++) {
            tu_mutex_lock(s->m);
            // A loop, not an if, because a condition wait may wake without a signal; the turn is
            // checked again under the mutex.
            while (s->value % 2 == 0)
                tu_cond_wait(s->c, s->m);
            s->value++;
            tu_cond_signal(s->c, false);
            tu_mutex_unlock(s->m);
        }
    }, &s);

    for (int i = 0; i < 1000; i++) {
        tu_mutex_lock(s.m);
        while (s.value % 2 == 1)
            tu_cond_wait(s.c, s.m);
        s.value++;
        // Passes true where the thread passes false, so both forms of the signal call are used.
        // With one waiter at most, either must wake it.
        tu_cond_signal(s.c, true);
        tu_mutex_unlock(s.m);
    }
    tu_thread_free(t);
    EXPECT_EQ(s.value, 2000);
    tu_cond_free(s.c);
    tu_mutex_free(s.m);
}

constexpr int kRacers = 8;

// Shared by the racers of one round. A new one is made per round, so the static objects start out
// unused each time.
struct race {
    tu_semaphore *go;
    tu_static_mutex smutex = TU_STATIC_MUTEX_INIT;
    tu_static_semaphore ssem = TU_STATIC_SEMAPHORE_INIT;
    tu_mutex *seen_mutex[kRacers] = {};
    tu_semaphore *seen_sem[kRacers] = {};
    std::atomic<int> index{0};
};

TEST(StaticObjects, RacingFirstUsersGetTheSameObject) {
    for (int round = 0; round < 20; round++) {
        race r;
        r.go = tu_semaphore_new(0);
        std::vector<tu_thread *> threads;
        for (int i = 0; i < kRacers; i++)
            threads.push_back(tu_thread_new("static", [](void *p) {
                auto *r = static_cast<race *>(p);
                tu_semaphore_wait(r->go);
                // The atomic increment gives each racer an array slot of its own, so the results
                // need no lock.
                int i = r->index++;
                r->seen_mutex[i] = tu_static_mutex_get(&r->smutex, false, true);
                r->seen_sem[i] = tu_static_semaphore_get(&r->ssem, 0);
            }, &r));
        // One post per racer; with fewer, a racer would stay blocked and freeing its thread would
        // not finish.
        for (int i = 0; i < kRacers; i++)
            tu_semaphore_post(r.go);
        for (auto *t : threads)
            tu_thread_free(t);
        for (int i = 1; i < kRacers; i++) {
            EXPECT_EQ(r.seen_mutex[i], r.seen_mutex[0]);
            EXPECT_EQ(r.seen_sem[i], r.seen_sem[0]);
        }
        // All entries should name the same object, so freeing the first one is enough, and freeing
        // more would be a double free.
        tu_mutex_free(r.seen_mutex[0]);
        tu_semaphore_free(r.seen_sem[0]);
        tu_semaphore_free(r.go);
    }
}

// Each round starts racers on a fresh control at once. The initialisation is slow enough for the
// others to arrive while it runs, and checks that it runs exactly once, and that no caller returns
// before it has finished.
struct once_round {
    tu_once once = TU_ONCE_INIT;
    tu_semaphore *go = nullptr;
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    std::atomic<int> early_returns{0};
};

// The initialisation function takes no argument, so it finds its round through this pointer. It is
// set before the racers are created and stays unchanged until they have ended.
once_round *current_round;

void slow_init() {
    current_round->runs++;
    for (int i = 0; i < 20; i++)
        tu_thread_yield();
    // Set last, after the yields, so a caller that gets past tu_run_once too soon still sees
    // false.
    current_round->finished = true;
}

// Counts early returns in the shared round instead of failing on the spot; the test checks the
// count after all racers have ended.
void racer(void *p) {
    auto *r = static_cast<once_round *>(p);
    tu_semaphore_wait(r->go);
    tu_run_once(&r->once, slow_init);
    if (!r->finished)
        r->early_returns++;
    // Later calls return at once.
    tu_run_once(&r->once, slow_init);
}

TEST(Once, RacersRunTheInitialisationExactlyOnce) {
    for (int round = 0; round < 200; round++) {
        once_round r;
        r.go = tu_semaphore_new(0);
        current_round = &r;

        std::vector<tu_thread *> threads;
        for (int i = 0; i < kRacers; i++)
            threads.push_back(tu_thread_new("once", racer, &r));
        for (int i = 0; i < kRacers; i++)
            tu_semaphore_post(r.go);
        for (auto *t : threads)
            tu_thread_free(t);

        // Eight racers with two calls each make 16 calls on the control, of which a single one may
        // run slow_init.
        ASSERT_EQ(r.runs.load(), 1) << "round " << round;
        ASSERT_EQ(r.early_returns.load(), 0) << "round " << round;
        // Looks into the control itself once no racer is left: its mutex pointer must be null
        // again and done must be 1.
        EXPECT_EQ(tu_atomic_ptr_load(&r.once.mutex), nullptr);
        EXPECT_EQ(tu_atomic_load(&r.once.done), 1);
        tu_semaphore_free(r.go);
    }
}

TEST(Once, BeginEndProtocolAndNesting) {
    static tu_once outer = TU_ONCE_INIT, inner = TU_ONCE_INIT;
    static int inner_runs = 0;
    // True means that this caller has to do the initialisation and then call tu_once_end. After
    // that, begin gives false and no end is due.
    ASSERT_TRUE(tu_once_begin(&outer));
    // An initialisation may use other controls.
    tu_run_once(&inner, [] { inner_runs++; });
    // A different lambda but the same control, so it must not run and inner_runs stays at 1.
    tu_run_once(&inner, [] { inner_runs++; });
    tu_once_end(&outer);
    EXPECT_FALSE(tu_once_begin(&outer));
    EXPECT_EQ(inner_runs, 1);
}

}  // namespace
