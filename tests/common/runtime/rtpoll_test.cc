// The poll loop driven from one thread: the order of the callbacks and how a pass ends, quitting,
// the timer, poll failures and interruptions, items freed during a pass, the layout of the slots
// across rebuilds, and the ready-made semaphore and queue items.

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/timeval.h>

#include "log_capture.h"
#include "runtime/asyncmsgq.h"
#include "runtime/fdsem.h"
#include "runtime/rtclock.h"
#include "runtime/rtpoll.h"

namespace {

using log_t = std::vector<std::string>;

// An item that logs its callbacks as "w", "b" or "a" followed by its name, returns the results it
// is told to, and runs an optional action in each callback.
struct probe {
    std::string name;
    log_t *log;
    tu_rtpoll_item *item = nullptr;
    int work_ret = 0;
    int before_ret = 0;
    std::function<void()> on_work, on_before, on_after;
};

int probe_work(tu_rtpoll_item *i) {
    auto *p = static_cast<probe *>(tu_rtpoll_item_get_userdata(i));
    p->log->push_back("w" + p->name);
    if (p->on_work)
        p->on_work();
    return p->work_ret;
}

int probe_before(tu_rtpoll_item *i) {
    auto *p = static_cast<probe *>(tu_rtpoll_item_get_userdata(i));
    p->log->push_back("b" + p->name);
    if (p->on_before)
        p->on_before();
    return p->before_ret;
}

void probe_after(tu_rtpoll_item *i) {
    auto *p = static_cast<probe *>(tu_rtpoll_item_get_userdata(i));
    p->log->push_back("a" + p->name);
    if (p->on_after)
        p->on_after();
}

// A pipe; `readable` leaves one byte in it for good.
struct test_pipe {
    int fds[2] = {-1, -1};
    explicit test_pipe(bool readable) {
        EXPECT_EQ(pipe(fds), 0);
        if (readable) {
            EXPECT_EQ(write(fds[1], "x", 1), 1);
        }
    }
    ~test_pipe() {
        close(fds[0]);
        close(fds[1]);
    }
    int rd() const { return fds[0]; }
};

class Rtpoll : public ::testing::Test {
protected:
    tu_rtpoll *p = tu_rtpoll_new();
    log_t log;
    std::deque<probe> probes; // stable addresses

    ~Rtpoll() override {
        if (p)
            tu_rtpoll_free(p);
    }

    probe &add(const std::string &name, int prio, unsigned n_fds = 0) {
        probe &pr = probes.emplace_back();
        pr.name = name;
        pr.log = &log;
        pr.item = tu_rtpoll_item_new(p, static_cast<tu_rtpoll_priority_t>(prio), n_fds);
        tu_rtpoll_item_set_userdata(pr.item, &pr);
        tu_rtpoll_item_set_work_callback(pr.item, probe_work);
        tu_rtpoll_item_set_before_callback(pr.item, probe_before);
        tu_rtpoll_item_set_after_callback(pr.item, probe_after);
        return pr;
    }

    // A probe polling fd for input.
    probe &add_fd(const std::string &name, int prio, int fd) {
        probe &pr = add(name, prio, 1);
        struct pollfd *slot = tu_rtpoll_item_get_pollfd(pr.item, nullptr);
        slot->fd = fd;
        slot->events = POLLIN;
        return pr;
    }
};

TEST_F(Rtpoll, PhasesWalkItemsByPriorityNewestFirstAmongEquals) {
    add("1", TU_RTPOLL_NORMAL);
    add("2", TU_RTPOLL_NORMAL);
    add("3", TU_RTPOLL_EARLY);
    add("4", TU_RTPOLL_LATE);
    add("5", 7);

    EXPECT_EQ(tu_rtpoll_run(p, false), 1);
    EXPECT_EQ(log, (log_t{"w3", "w2", "w1", "w5", "w4", "b3", "b2", "b1", "b5", "b4", "a3", "a2",
                          "a1", "a5", "a4"}));
    EXPECT_TRUE(tu_rtpoll_timer_elapsed(p));
}

// Five items in that order; one callback returns something other than 0. A pass that ends before
// the poll leaves timer_elapsed false.
TEST(RtpollPass, HowAPassEnds) {
    struct {
        const char *what;
        unsigned item; // 1..5, 0 for none
        bool in_work;
        int ret;
        int result;
        log_t log;
        bool polled;
    } cases[] = {
        {"nothing", 0, false, 0, 1,
         {"w1", "w2", "w3", "w4", "w5", "b1", "b2", "b3", "b4", "b5", "a1", "a2", "a3", "a4", "a5"},
         true},
        {"work 1", 2, true, 1, 1, {"w1", "w2"}, false},
        {"work -5", 2, true, -5, -5, {"w1", "w2"}, false},
        {"work 1 of the last", 5, true, 1, 1, {"w1", "w2", "w3", "w4", "w5"}, false},
        {"before 1", 3, false, 1, 1,
         {"w1", "w2", "w3", "w4", "w5", "b1", "b2", "b3", "a2", "a1"}, false},
        {"before -7", 3, false, -7, -7,
         {"w1", "w2", "w3", "w4", "w5", "b1", "b2", "b3", "a2", "a1"}, false},
        {"first before 1", 1, false, 1, 1, {"w1", "w2", "w3", "w4", "w5", "b1"}, false},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        tu_rtpoll *p = tu_rtpoll_new();
        log_t log;
        std::deque<probe> probes;
        for (unsigned k = 1; k <= 5; k++) {
            probe &pr = probes.emplace_back();
            pr.name = std::to_string(k);
            pr.log = &log;
            if (k == c.item)
                (c.in_work ? pr.work_ret : pr.before_ret) = c.ret;
            pr.item = tu_rtpoll_item_new(p, static_cast<tu_rtpoll_priority_t>(k), 0);
            tu_rtpoll_item_set_userdata(pr.item, &pr);
            tu_rtpoll_item_set_work_callback(pr.item, probe_work);
            tu_rtpoll_item_set_before_callback(pr.item, probe_before);
            tu_rtpoll_item_set_after_callback(pr.item, probe_after);
        }

        EXPECT_EQ(tu_rtpoll_run(p, false), c.result);
        EXPECT_EQ(log, c.log);
        EXPECT_EQ(tu_rtpoll_timer_elapsed(p), c.polled);
        tu_rtpoll_free(p);
    }
}

TEST_F(Rtpoll, ItemsWithoutCallbacksAreSkipped) {
    add("1", 1);
    tu_rtpoll_item *bare = tu_rtpoll_item_new(p, static_cast<tu_rtpoll_priority_t>(2), 0);
    probe &only_after = add("3", 3);
    tu_rtpoll_item_set_work_callback(only_after.item, nullptr);
    tu_rtpoll_item_set_before_callback(only_after.item, nullptr);

    EXPECT_EQ(tu_rtpoll_run(p, false), 1);
    EXPECT_EQ(log, (log_t{"w1", "b1", "a1", "a3"}));
    tu_rtpoll_item_free(bare);
}

TEST_F(Rtpoll, QuitEndsThePassBeforeTheNextCallback) {
    probe &one = add("1", 1);
    add("2", 2);
    test_pipe quiet(false);
    add_fd("3", 3, quiet.rd());

    one.on_work = [this] { tu_rtpoll_quit(p); };
    EXPECT_EQ(tu_rtpoll_run(p, true), 0);
    EXPECT_EQ(log, (log_t{"w1"}));

    // Every later pass returns 0 at once, without callbacks and without waiting for the quiet pipe.
    log.clear();
    EXPECT_EQ(tu_rtpoll_run(p, true), 0);
    EXPECT_EQ(tu_rtpoll_run(p, true), 0);
    EXPECT_TRUE(log.empty());
}

TEST_F(Rtpoll, QuitInTheBeforePhaseRunsTheAfterCallbacksOfThoseBefore) {
    add("1", 1);
    probe &two = add("2", 2);
    add("3", 3);

    // Quit is seen before the third before callback: the second's after runs although the second
    // itself asked to quit, since its before callback had run.
    two.on_before = [this] { tu_rtpoll_quit(p); };
    EXPECT_EQ(tu_rtpoll_run(p, true), 0);
    EXPECT_EQ(log, (log_t{"w1", "w2", "w3", "b1", "b2", "a2", "a1"}));
}

TEST_F(Rtpoll, QuitInTheAfterPhaseFinishesThePass) {
    probe &one = add("1", 1);
    add("2", 2);
    one.on_after = [this] { tu_rtpoll_quit(p); };
    EXPECT_EQ(tu_rtpoll_run(p, false), 0);
    EXPECT_EQ(log, (log_t{"w1", "w2", "b1", "b2", "a1", "a2"}));
}

TEST_F(Rtpoll, Timer) {
    test_pipe ready(true);

    // Each case runs one pass with wait; none may block for good.
    struct {
        const char *what;
        std::function<void()> set;
        bool with_ready_fd;
        bool elapsed;
    } cases[] = {
        {"absolute, in the past", [this] { tu_rtpoll_set_timer_absolute(p, 1); }, false, true},
        {"absolute, just ahead",
         [this] { tu_rtpoll_set_timer_absolute(p, tu_rtclock_now() + 10 * TU_USEC_PER_MSEC); }, false,
         true},
        {"relative 0", [this] { tu_rtpoll_set_timer_relative(p, 0); }, false, true},
        {"relative 10 ms", [this] { tu_rtpoll_set_timer_relative(p, 10 * TU_USEC_PER_MSEC); }, false,
         true},
        {"absolute, far ahead, a descriptor ready",
         [this] { tu_rtpoll_set_timer_absolute(p, tu_rtclock_now() + 3600 * TU_USEC_PER_SEC); }, true,
         false},
        {"relative, one hour, a descriptor ready",
         [this] { tu_rtpoll_set_timer_relative(p, 3600 * TU_USEC_PER_SEC); }, true, false},
        {"disabled after being set, a descriptor ready",
         [this] {
             tu_rtpoll_set_timer_relative(p, 0);
             tu_rtpoll_set_timer_disabled(p);
         },
         true, false},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        tu_rtpoll_item *i = nullptr;
        if (c.with_ready_fd) {
            i = tu_rtpoll_item_new(p, TU_RTPOLL_NORMAL, 1);
            struct pollfd *slot = tu_rtpoll_item_get_pollfd(i, nullptr);
            slot->fd = ready.rd();
            slot->events = POLLIN;
        }
        c.set();
        EXPECT_EQ(tu_rtpoll_run(p, true), 1);
        EXPECT_EQ(tu_rtpoll_timer_elapsed(p), c.elapsed);
        if (i) {
            EXPECT_EQ(tu_rtpoll_item_get_pollfd(i, nullptr)->revents, POLLIN);
            tu_rtpoll_item_free(i);
        }
        tu_rtpoll_set_timer_disabled(p);
    }

    // The timer stays set across passes; without wait nothing blocks, also with it disabled.
    tu_rtpoll_set_timer_absolute(p, 1);
    EXPECT_EQ(tu_rtpoll_run(p, true), 1);
    EXPECT_EQ(tu_rtpoll_run(p, true), 1);
    EXPECT_TRUE(tu_rtpoll_timer_elapsed(p));
    tu_rtpoll_set_timer_disabled(p);
    EXPECT_EQ(tu_rtpoll_run(p, false), 1);
    EXPECT_TRUE(tu_rtpoll_timer_elapsed(p));
}

// Each of these runs in a child, which dies or exits with the result of the check.
TEST(RtpollDeath, Misuse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");

    EXPECT_DEATH(
        {
            tu_rtpoll *p = tu_rtpoll_new();
            tu_rtpoll_set_timer_relative(p, 3600 * TU_USEC_PER_SEC + 1);
        },
        "Assertion 'usec <= RTPOLL_RELATIVE_TIMER_MAX' failed at common/runtime/rtpoll.cc:[0-9]+, "
        "function tu_rtpoll_set_timer_relative\\(\\)\\. Aborting\\.");

    EXPECT_DEATH(
        {
            tu_rtpoll *p = tu_rtpoll_new();
            tu_rtpoll_item *i = tu_rtpoll_item_new(p, TU_RTPOLL_NEVER, 1);
            tu_rtpoll_item_set_before_callback(i, probe_before);
        },
        "Assertion 'i->priority < TU_RTPOLL_NEVER' failed at common/runtime/rtpoll.cc:[0-9]+, "
        "function tu_rtpoll_item_set_before_callback\\(\\)\\. Aborting\\.");

    static tu_rtpoll *reentered;
    EXPECT_DEATH(
        {
            reentered = tu_rtpoll_new();
            tu_rtpoll_item *i = tu_rtpoll_item_new(reentered, TU_RTPOLL_NORMAL, 0);
            tu_rtpoll_item_set_work_callback(i, [](tu_rtpoll_item *) {
                return tu_rtpoll_run(reentered, false);
            });
            tu_rtpoll_run(reentered, false);
        },
        "Assertion '!p->running' failed at common/runtime/rtpoll.cc:[0-9]+, "
        "function tu_rtpoll_run\\(\\)\\. Aborting\\.");

    // A hang-up on a queue's descriptor means its other end is broken.
    EXPECT_DEATH(
        {
            int fds[2];
            if (pipe(fds) < 0)
                abort();
            tu_rtpoll *p = tu_rtpoll_new();
            tu_fdsem *f = tu_fdsem_new();
            tu_rtpoll_item *i = tu_rtpoll_item_new_fdsem(p, TU_RTPOLL_NORMAL, f);
            tu_rtpoll_item_get_pollfd(i, nullptr)->fd = fds[0];
            close(fds[1]);
            tu_rtpoll_run(p, true);
        },
        "Assertion '\\(i->pollfd\\[0\\].revents & ~POLLIN\\) == 0' failed");
}

TEST_F(Rtpoll, NeverItemsOnlyAddDescriptors) {
    test_pipe ready(true);
    add("1", TU_RTPOLL_LATE);
    tu_rtpoll_item *never = tu_rtpoll_item_new(p, TU_RTPOLL_NEVER, 1);
    struct pollfd *slot = tu_rtpoll_item_get_pollfd(never, nullptr);
    slot->fd = ready.rd();
    slot->events = POLLIN;

    EXPECT_EQ(tu_rtpoll_run(p, true), 1);
    EXPECT_FALSE(tu_rtpoll_timer_elapsed(p));
    EXPECT_EQ(tu_rtpoll_item_get_pollfd(never, nullptr)->revents, POLLIN);
    EXPECT_EQ(log, (log_t{"w1", "b1", "a1"}));
}

// The handler only has to exist, so that the signal interrupts ppoll() instead of ending the child.
void ignore_signal(int) {}

// A failed poll: the after callbacks still run, with every revents cleared (the before callback
// leaves a stale value there). An interruption is no failure; anything else is logged and returned.
TEST(RtpollFailure, InterruptedAndFailedPolls) {
    auto setup = [](tu_rtpoll *p, bool *after_saw_clear) {
        tu_rtpoll_item *i = tu_rtpoll_item_new(p, TU_RTPOLL_NORMAL, 1);
        tu_rtpoll_item_set_userdata(i, after_saw_clear);
        tu_rtpoll_item_get_pollfd(i, nullptr)->fd = -1;
        tu_rtpoll_item_set_before_callback(i, [](tu_rtpoll_item *i) {
            tu_rtpoll_item_get_pollfd(i, nullptr)->revents = POLLIN;
            return 0;
        });
        tu_rtpoll_item_set_after_callback(i, [](tu_rtpoll_item *i) {
            *static_cast<bool *>(tu_rtpoll_item_get_userdata(i)) =
                tu_rtpoll_item_get_pollfd(i, nullptr)->revents == 0;
        });
    };

    // Blocked without time-out and without any ready descriptor until a signal arrives; the
    // interval timer repeats, so a signal that comes before the poll does not leave it hanging.
    auto interrupted = tu_test::run_logged({}, [&] {
        struct sigaction sa = {};
        sa.sa_handler = ignore_signal;
        sigaction(SIGALRM, &sa, nullptr);
        struct itimerval it = {{0, 5000}, {0, 5000}};
        setitimer(ITIMER_REAL, &it, nullptr);

        tu_rtpoll *p = tu_rtpoll_new();
        bool after_saw_clear = false;
        setup(p, &after_saw_clear);
        int r = tu_rtpoll_run(p, true);
        bool elapsed = tu_rtpoll_timer_elapsed(p);
        tu_rtpoll_free(p);
        return (r == 1 && !elapsed && after_saw_clear) ? 0 : 1;
    });
    EXPECT_EQ(interrupted.exit_status, 0) << interrupted.err;
    EXPECT_EQ(interrupted.err.find("poll()"), std::string::npos) << interrupted.err;

    // More slots than the descriptor limit: ppoll() refuses with EINVAL.
    auto failed = tu_test::run_logged({}, [&] {
        struct rlimit rl = {16, 16};
        if (setrlimit(RLIMIT_NOFILE, &rl) < 0)
            return 2;
        tu_rtpoll *p = tu_rtpoll_new();
        tu_rtpoll_item *many = tu_rtpoll_item_new(p, TU_RTPOLL_LATE, 40);
        struct pollfd *slots = tu_rtpoll_item_get_pollfd(many, nullptr);
        for (unsigned k = 0; k < 40; k++)
            slots[k].fd = -1;
        bool after_saw_clear = false;
        setup(p, &after_saw_clear);
        int r = tu_rtpoll_run(p, false);
        tu_rtpoll_free(p);
        return (r < 0 && after_saw_clear) ? 0 : 1;
    });
    EXPECT_EQ(failed.exit_status, 0) << failed.err;
    EXPECT_NE(failed.err.find("poll(): Invalid argument"), std::string::npos) << failed.err;
}

TEST_F(Rtpoll, ItemsFreedDuringAPass) {
    test_pipe ready(true);

    // Frees itself in its after callback: its descriptor counted in this pass only.
    probe &self = add_fd("s", 1, ready.rd());
    self.on_after = [&] { tu_rtpoll_item_free(self.item); };
    // Frees the next item from its work callback: none of that item's callbacks runs.
    probe &killer = add("k", 2);
    probe &victim = add("v", 3);
    killer.on_work = [&] { tu_rtpoll_item_free(victim.item); };
    // Frees itself in its work callback and goes on.
    probe &quick = add("q", 4);
    quick.on_work = [&] { tu_rtpoll_item_free(quick.item); };

    EXPECT_EQ(tu_rtpoll_run(p, true), 1);
    EXPECT_FALSE(tu_rtpoll_timer_elapsed(p));
    EXPECT_EQ(log, (log_t{"ws", "wk", "wq", "bs", "bk", "as", "ak"}));

    killer.on_work = nullptr;
    log.clear();
    EXPECT_EQ(tu_rtpoll_run(p, false), 1);
    EXPECT_TRUE(tu_rtpoll_timer_elapsed(p)); // the ready pipe is no longer polled
    EXPECT_EQ(log, (log_t{"wk", "bk", "ak"}));
}

// Random items with random slot counts come and go; each slot polls a readable or a quiet pipe and
// the after callbacks check that every slot reports exactly its own readiness, so the slots stay
// with their items through every rebuild and growth of the arrays. The owners' slot contents
// survive too: fd and events are written once, when the item is made.
TEST(RtpollSlots, LayoutSurvivesRebuilds) {
    test_pipe ready(true), quiet(false);
    std::mt19937 rng(7);

    struct owner {
        tu_rtpoll_item *item;
        std::vector<bool> ready;
        int *wrong;
    };

    tu_rtpoll *p = tu_rtpoll_new();
    std::vector<owner *> owners;
    int wrong = 0;
    unsigned max_slots = 0, slots = 0;

    auto after = [](tu_rtpoll_item *i) {
        auto *o = static_cast<owner *>(tu_rtpoll_item_get_userdata(i));
        unsigned n;
        struct pollfd *f = tu_rtpoll_item_get_pollfd(i, &n);
        if (n != o->ready.size())
            (*o->wrong)++;
        for (unsigned k = 0; k < n; k++)
            if (f[k].revents != (o->ready[k] ? POLLIN : 0) || f[k].events != POLLIN)
                (*o->wrong)++;
    };

    for (int step = 0; step < 400; step++) {
        if (owners.empty() || rng() % 3 != 0) {
            auto *o = new owner{nullptr, {}, &wrong};
            unsigned n = rng() % 6;
            o->item = tu_rtpoll_item_new(p, static_cast<tu_rtpoll_priority_t>(rng() % 5), n);
            tu_rtpoll_item_set_userdata(o->item, o);
            tu_rtpoll_item_set_after_callback(o->item, after);
            struct pollfd *f = tu_rtpoll_item_get_pollfd(o->item, nullptr);
            for (unsigned k = 0; k < n; k++) {
                EXPECT_EQ(f[k].fd, 0); // zeroed when laid out
                o->ready.push_back(rng() % 2);
                f[k].fd = o->ready[k] ? ready.rd() : quiet.rd();
                f[k].events = POLLIN;
            }
            owners.push_back(o);
            slots += n;
        } else {
            size_t k = rng() % owners.size();
            slots -= owners[k]->ready.size();
            tu_rtpoll_item_free(owners[k]->item);
            delete owners[k];
            owners.erase(owners.begin() + k);
        }
        max_slots = std::max(max_slots, slots);

        ASSERT_EQ(tu_rtpoll_run(p, false), 1);
        ASSERT_EQ(wrong, 0) << step;
    }
    EXPECT_GT(max_slots, 64u); // the arrays had to grow more than once

    tu_rtpoll_free(p);
    for (owner *o : owners)
        delete o;
}

TEST_F(Rtpoll, FdsemItem) {
    tu_fdsem *f = tu_fdsem_new();
    ASSERT_NE(f, nullptr);
    tu_rtpoll_item *i = tu_rtpoll_item_new_fdsem(p, TU_RTPOLL_NORMAL, f);

    // Not posted: armed, polled, disarmed.
    EXPECT_EQ(tu_rtpoll_run(p, false), 1);
    EXPECT_TRUE(tu_rtpoll_timer_elapsed(p));

    // Posted before the pass: no poll at all, and the post is consumed.
    tu_fdsem_post(f);
    EXPECT_EQ(tu_rtpoll_run(p, true), 1);
    EXPECT_FALSE(tu_rtpoll_timer_elapsed(p));
    EXPECT_EQ(tu_fdsem_try(f), 0);

    // Posted after the item armed it (from a later before callback): the descriptor wakes the
    // poll, and the after callback consumes the post.
    probe &poster = add("p", TU_RTPOLL_LATE);
    poster.on_before = [f] { tu_fdsem_post(f); };
    EXPECT_EQ(tu_rtpoll_run(p, true), 1);
    EXPECT_FALSE(tu_rtpoll_timer_elapsed(p));
    EXPECT_EQ(tu_fdsem_try(f), 0);

    tu_rtpoll_item_free(i);
    tu_fdsem_free(f);
}

// The target of the queue items' messages: records the codes and offsets it receives.
struct recorder {
    tu_msgobject parent;
    std::vector<std::pair<int, int64_t>> *got;
};
TU_CLASS_DEFINE_PRIVATE(recorder, tu_msgobject);

int recorder_process_msg(tu_msgobject *o, int code, void *, int64_t offset, tu_memchunk *) {
    recorder_cast(o)->got->emplace_back(code, offset);
    return 0;
}

recorder *recorder_new(std::vector<std::pair<int, int64_t>> *got) {
    recorder *r = tu_msgobject_new(recorder);
    r->parent.process_msg = recorder_process_msg;
    r->got = got;
    return r;
}

// One message per pass; the shutdown message without object quits, with an object it is an
// ordinary message.
TEST_F(Rtpoll, AsyncmsgqReadItem) {
    std::vector<std::pair<int, int64_t>> got;
    recorder *r = recorder_new(&got);
    tu_asyncmsgq *q = tu_asyncmsgq_new(0);
    tu_rtpoll_item_new_asyncmsgq_read(p, TU_RTPOLL_EARLY, q);

    for (int64_t k = 0; k < 3; k++)
        tu_asyncmsgq_post(q, TU_MSGOBJECT(r), 5, nullptr, k, nullptr, nullptr);
    tu_asyncmsgq_post(q, TU_MSGOBJECT(r), TU_MESSAGE_SHUTDOWN, nullptr, 3, nullptr, nullptr);

    for (size_t k = 1; k <= 4; k++) {
        EXPECT_EQ(tu_rtpoll_run(p, true), 1);
        EXPECT_EQ(got.size(), k);
    }
    EXPECT_EQ(got, (std::vector<std::pair<int, int64_t>>{{5, 0}, {5, 1}, {5, 2}, {-1, 3}}));

    // Nothing waiting: the pass polls the queue's descriptor.
    EXPECT_EQ(tu_rtpoll_run(p, false), 1);
    EXPECT_TRUE(tu_rtpoll_timer_elapsed(p));

    tu_asyncmsgq_post(q, nullptr, TU_MESSAGE_SHUTDOWN, nullptr, 0, nullptr, nullptr);
    tu_asyncmsgq_post(q, TU_MSGOBJECT(r), 6, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(tu_rtpoll_run(p, true), 0);
    EXPECT_EQ(tu_rtpoll_run(p, true), 0); // and the message behind it stays queued
    EXPECT_EQ(got.size(), 4u);

    tu_rtpoll_free(p);
    p = nullptr;
    tu_asyncmsgq_unref(q);
    recorder_unref(r);
}

// The loop's thread writes the queue: what overflows the ring is moved in by the write item as the
// reader frees room, and a cell freed while the item is armed wakes the poll. Here the reader is a
// later before callback of the same loop, so each pass frees one cell after the item armed.
TEST_F(Rtpoll, AsyncmsgqWriteItem) {
    std::vector<std::pair<int, int64_t>> got;
    recorder *r = recorder_new(&got);
    tu_asyncmsgq *q = tu_asyncmsgq_new(2);
    tu_rtpoll_item *w = tu_rtpoll_item_new_asyncmsgq_write(p, TU_RTPOLL_LATE, q);

    probe &poster = add("p", TU_RTPOLL_NORMAL);
    poster.on_work = [&] {
        for (int64_t k = 0; k < 5; k++)
            tu_asyncmsgq_post(q, TU_MSGOBJECT(r), 1, nullptr, k, nullptr, nullptr);
        poster.on_work = nullptr;
    };
    probe &reader = add("r", TU_RTPOLL_LATE + 1);
    reader.on_before = [&] { EXPECT_EQ(tu_asyncmsgq_process_one(q), 1); };

    // Passes 1 to 3 start with messages on the overflow list: the item arms and the reader's pop
    // wakes the poll. Pass 4 moves the last one in, so nothing is armed any more.
    for (int pass = 1; pass <= 5; pass++) {
        SCOPED_TRACE(pass);
        bool overflowing = pass <= 3;
        EXPECT_EQ(tu_rtpoll_run(p, overflowing), 1);
        EXPECT_EQ(tu_rtpoll_timer_elapsed(p), !overflowing);
    }
    EXPECT_EQ(got, (std::vector<std::pair<int, int64_t>>{{1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}}));
    EXPECT_EQ(tu_asyncmsgq_process_one(q), 0);

    tu_rtpoll_item_free(w);
    tu_rtpoll_free(p);
    p = nullptr;
    tu_asyncmsgq_unref(q);
    recorder_unref(r);
}

} // namespace
