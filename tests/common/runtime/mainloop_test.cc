// The main loop's contract as its users rely on it: descriptor flags, timers on both clocks firing
// once per arming, deferred events in creation order, events freed from inside callbacks (the
// address sanitizer turns any touch of a freed event into a failure), quit, the poll function,
// the once helper, and UNIX signals delivered through the loop.
//
// Nothing here measures time. Every wait that could hang on a fault is bounded by a guard timer a
// generous minute away that quits the loop with a value no test expects.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/mainloop-api.h>
#include <tunra/mainloop-signal.h>
#include <tunra/mainloop.h>
#include <tunra/timeval.h>

#include "runtime/rtclock.h"

namespace {

constexpr int GUARD_RETVAL = -4242;
constexpr tu_usec_t HOUR = 3600 * TU_USEC_PER_SEC;

// A due time on the monotonic clock, offset from now (negative: already past).
struct timeval mono_at(int64_t offset_usec) {
    struct timeval tv;
    tu_timeval_rtstore(&tv, (tu_usec_t) ((int64_t) tu_rtclock_now() + offset_usec), true);
    return tv;
}

// A due time on the wall clock, offset from now.
struct timeval wall_at(int64_t offset_usec) {
    struct timeval tv;
    tu_gettimeofday(&tv);
    if (offset_usec >= 0)
        tu_timeval_add(&tv, (tu_usec_t) offset_usec);
    else
        tu_timeval_sub(&tv, (tu_usec_t) -offset_usec);
    return tv;
}

struct pipe_fds {
    int fd[2] = {-1, -1};
    pipe_fds() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
    ~pipe_fds() {
        close_read();
        close_write();
    }
    int r() const { return fd[0]; }
    int w() const { return fd[1]; }
    void close_read() {
        if (fd[0] >= 0)
            close(fd[0]);
        fd[0] = -1;
    }
    void close_write() {
        if (fd[1] >= 0)
            close(fd[1]);
        fd[1] = -1;
    }
    void put() { ASSERT_EQ(write(fd[1], "x", 1), 1); }
};

class MainloopTest : public ::testing::Test {
protected:
    void SetUp() override {
        m = tu_mainloop_new();
        ASSERT_NE(m, nullptr);
        api = tu_mainloop_get_api(m);
    }

    void TearDown() override {
        if (m)
            tu_mainloop_free(m);
    }

    // Arms a timer a minute away that quits the loop: a blocking iteration waiting for an event
    // that never comes ends there instead of hanging. Timers meant never to fire lie an hour away.
    void arm_guard() {
        struct timeval tv = mono_at(60 * (int64_t) TU_USEC_PER_SEC);
        guard = api->time_new(
            api, &tv, [](tu_mainloop_api *a, tu_time_event *, const struct timeval *, void *) { a->quit(a, GUARD_RETVAL); },
            nullptr);
    }

    // Blocking iterations until done() holds; false when the loop stopped first.
    template <typename F>
    bool iterate_until(F done) {
        if (!guard)
            arm_guard();
        while (!done())
            if (tu_mainloop_iterate(m, 1, nullptr) < 0)
                return false;
        return true;
    }

    void iterate_nonblocking(int n) {
        for (int i = 0; i < n; i++)
            ASSERT_GE(tu_mainloop_iterate(m, 0, nullptr), 0);
    }

    tu_mainloop *m = nullptr;
    tu_mainloop_api *api = nullptr;
    tu_time_event *guard = nullptr;
};

/* Descriptor watches */

struct io_record {
    int calls = 0;
    int fd = -1;
    tu_io_event_flags_t flags = TU_IO_EVENT_NULL;
};

void record_io(tu_mainloop_api *, tu_io_event *, int fd, tu_io_event_flags_t f, void *userdata) {
    auto *r = static_cast<io_record *>(userdata);
    r->calls++;
    r->fd = fd;
    r->flags = f;
}

TEST_F(MainloopTest, IoFlagsReportWhatPollFound) {
    enum end { READ_END, WRITE_END };
    struct io_case {
        const char *name;
        bool put_data, close_writer, close_reader;
        end watched;
        tu_io_event_flags_t watch, expected;
    } cases[] = {
        {"readable pipe", true, false, false, READ_END, TU_IO_EVENT_INPUT, TU_IO_EVENT_INPUT},
        {"readable pipe, also watched for output", true, false, false, READ_END,
         (tu_io_event_flags_t) (TU_IO_EVENT_INPUT | TU_IO_EVENT_OUTPUT), TU_IO_EVENT_INPUT},
        {"hung-up empty pipe", false, true, false, READ_END, TU_IO_EVENT_INPUT, TU_IO_EVENT_HANGUP},
        {"hung-up pipe with data left", true, true, false, READ_END, TU_IO_EVENT_INPUT,
         (tu_io_event_flags_t) (TU_IO_EVENT_INPUT | TU_IO_EVENT_HANGUP)},
        {"hang-up reported while only output is watched", false, true, false, READ_END, TU_IO_EVENT_OUTPUT,
         TU_IO_EVENT_HANGUP},
        {"writable pipe", false, false, false, WRITE_END, TU_IO_EVENT_OUTPUT, TU_IO_EVENT_OUTPUT},
        {"pipe whose reader left", false, false, true, WRITE_END, TU_IO_EVENT_OUTPUT,
         (tu_io_event_flags_t) (TU_IO_EVENT_OUTPUT | TU_IO_EVENT_ERROR)},
    };

    for (const io_case &c : cases) {
        SCOPED_TRACE(c.name);
        pipe_fds p;
        if (c.put_data)
            p.put();
        if (c.close_writer)
            p.close_write();
        if (c.close_reader)
            p.close_read();

        int fd = c.watched == READ_END ? p.r() : p.w();
        io_record rec;
        tu_io_event *e = api->io_new(api, fd, c.watch, record_io, &rec);
        ASSERT_NE(e, nullptr);

        ASSERT_TRUE(iterate_until([&] { return rec.calls > 0; }));
        EXPECT_EQ(rec.calls, 1);
        EXPECT_EQ(rec.fd, fd);
        EXPECT_EQ(rec.flags, c.expected);
        api->io_free(e);
    }
}

// A watch left on a descriptor that was closed must not make the loop spin silently: the owner
// hears of it as an error.
TEST_F(MainloopTest, IoWatchOnClosedDescriptorReportsError) {
    int fd = dup(STDIN_FILENO);
    ASSERT_GE(fd, 0);
    io_record rec;
    tu_io_event *e = api->io_new(api, fd, TU_IO_EVENT_INPUT, record_io, &rec);
    close(fd);

    ASSERT_TRUE(iterate_until([&] { return rec.calls > 0; }));
    EXPECT_EQ(rec.flags, TU_IO_EVENT_ERROR);
    api->io_free(e);
}

TEST_F(MainloopTest, PausedWatchReportsNothingUntilEnabled) {
    pipe_fds p;
    p.put();
    io_record rec;
    tu_io_event *e = api->io_new(api, p.r(), TU_IO_EVENT_INPUT, record_io, &rec);

    api->io_enable(e, TU_IO_EVENT_NULL);
    p.close_write(); // a hang-up is not reported either while paused
    iterate_nonblocking(3);
    EXPECT_EQ(rec.calls, 0);

    api->io_enable(e, TU_IO_EVENT_INPUT);
    ASSERT_TRUE(iterate_until([&] { return rec.calls > 0; }));
    EXPECT_EQ(rec.flags, (tu_io_event_flags_t) (TU_IO_EVENT_INPUT | TU_IO_EVENT_HANGUP));

    // Paused from inside its own callback: no further call although the pipe stays readable.
    struct ctx {
        int calls = 0;
    } c;
    tu_io_event *e2 = api->io_new(
        api, p.r(), TU_IO_EVENT_INPUT,
        [](tu_mainloop_api *a, tu_io_event *ev, int, tu_io_event_flags_t, void *ud) {
            static_cast<ctx *>(ud)->calls++;
            a->io_enable(ev, TU_IO_EVENT_NULL);
        },
        &c);
    api->io_free(e);
    ASSERT_TRUE(iterate_until([&] { return c.calls > 0; }));
    iterate_nonblocking(3);
    EXPECT_EQ(c.calls, 1);
    api->io_free(e2);
}

/* Timers */

struct time_record {
    std::vector<std::string> *log;
    std::string name;
    int calls = 0;
    tu_usec_t due_seen = TU_USEC_INVALID;
    bool not_early = false; // the callback ran at or after its due time on its own clock
    bool monotonic = false;
};

void record_time(tu_mainloop_api *, tu_time_event *, const struct timeval *tv, void *userdata) {
    auto *r = static_cast<time_record *>(userdata);
    r->calls++;
    r->due_seen = tu_timeval_load(tv);
    struct timeval now_tv;
    tu_usec_t now = r->monotonic ? tu_rtclock_now() : tu_timeval_load(tu_gettimeofday(&now_tv));
    r->not_early = now >= r->due_seen;
    if (r->log)
        r->log->push_back(r->name);
}

// A monotonic due time read as wall-clock time lies decades in the past, and a flag left in the
// microseconds pushes a due time some 18 minutes later: either fault shows here.
TEST_F(MainloopTest, MonotonicAndWallClockTimersUseTheirOwnClocks) {
    std::vector<std::string> log;
    time_record mono_past{&log, "mono past"}, wall_past{&log, "wall past"};
    time_record mono_future{&log, "mono future"}, wall_future{&log, "wall future"};
    mono_past.monotonic = mono_future.monotonic = true;

    struct timeval tv_mono_past = mono_at(-5000), tv_wall_past = wall_at(-5000);
    struct timeval tv_mono_future = mono_at((int64_t) HOUR), tv_wall_future = wall_at((int64_t) HOUR);
    ASSERT_TRUE(tv_mono_past.tv_usec & TU_TIMEVAL_RTCLOCK);

    struct timeval expect_mono = tv_mono_past;
    expect_mono.tv_usec &= ~TU_TIMEVAL_RTCLOCK;

    tu_time_event *e[] = {
        api->time_new(api, &tv_mono_past, record_time, &mono_past),
        api->time_new(api, &tv_wall_past, record_time, &wall_past),
        api->time_new(api, &tv_mono_future, record_time, &mono_future),
        api->time_new(api, &tv_wall_future, record_time, &wall_future),
    };

    ASSERT_TRUE(iterate_until([&] { return mono_past.calls && wall_past.calls; }));
    iterate_nonblocking(3);

    EXPECT_EQ(mono_past.calls, 1);
    EXPECT_EQ(wall_past.calls, 1);
    EXPECT_EQ(mono_future.calls, 0);
    EXPECT_EQ(wall_future.calls, 0);

    // Handed over without the flag, in the clock the timer was set in.
    EXPECT_EQ(mono_past.due_seen, tu_timeval_load(&expect_mono));
    EXPECT_EQ(wall_past.due_seen, tu_timeval_load(&tv_wall_past));

    for (tu_time_event *t : e)
        api->time_free(t);
}

TEST_F(MainloopTest, TimersDoNotFireBeforeTheirDueTime) {
    time_record mono{nullptr, "mono"}, wall{nullptr, "wall"};
    mono.monotonic = true;
    struct timeval tv_mono = mono_at(20000), tv_wall = wall_at(20000);
    tu_time_event *a = api->time_new(api, &tv_mono, record_time, &mono);
    tu_time_event *b = api->time_new(api, &tv_wall, record_time, &wall);

    ASSERT_TRUE(iterate_until([&] { return mono.calls && wall.calls; }));
    EXPECT_TRUE(mono.not_early);
    EXPECT_TRUE(wall.not_early);

    api->time_free(a);
    api->time_free(b);
}

TEST_F(MainloopTest, TimerFiresOncePerArming) {
    time_record once{nullptr, "once"}, disarmed{nullptr, "disarmed"}, cancelled{nullptr, "cancelled"};
    struct timeval past = mono_at(-1000);

    tu_time_event *a = api->time_new(api, &past, record_time, &once);
    tu_time_event *b = api->time_new(api, nullptr, record_time, &disarmed);
    tu_time_event *c = api->time_new(api, &past, record_time, &cancelled);
    api->time_restart(c, nullptr);

    iterate_nonblocking(4);
    EXPECT_EQ(once.calls, 1);
    EXPECT_EQ(disarmed.calls, 0);
    EXPECT_EQ(cancelled.calls, 0);

    // Restarting arms again, also after the timer fired.
    api->time_restart(a, &past);
    api->time_restart(b, &past);
    iterate_nonblocking(3);
    EXPECT_EQ(once.calls, 2);
    EXPECT_EQ(disarmed.calls, 1);
    EXPECT_EQ(cancelled.calls, 0);

    api->time_free(a);
    api->time_free(b);
    api->time_free(c);
}

// A timer re-armed from its own callback with a time already past runs in the next iteration, not
// again in the same one: a periodic timer cannot starve the loop.
TEST_F(MainloopTest, TimerRearmedFromItsOwnCallbackRunsInTheNextIteration) {
    struct ctx {
        int calls = 0;
    } c;
    struct timeval past = mono_at(-1000);
    tu_time_event *e = api->time_new(
        api, &past,
        [](tu_mainloop_api *a, tu_time_event *ev, const struct timeval *tv, void *ud) {
            static_cast<ctx *>(ud)->calls++;
            struct timeval next = mono_at(-1000);
            a->time_restart(ev, &next);
        },
        &c);

    for (int i = 1; i <= 3; i++) {
        ASSERT_GE(tu_mainloop_iterate(m, 0, nullptr), 0);
        EXPECT_EQ(c.calls, i);
    }
    api->time_free(e);
}

TEST_F(MainloopTest, TimersDueTogetherRunInDueOrderThenArmingOrder) {
    std::vector<std::string> log;
    time_record r[5] = {{&log, "-3ms"}, {&log, "-1ms"}, {&log, "-2ms"}, {&log, "-2ms second"}, {&log, "-5ms"}};
    int64_t base = (int64_t) tu_rtclock_now();
    int64_t offsets[5] = {-3000, -1000, -2000, -2000, -5000};
    tu_time_event *e[5];
    for (int i = 0; i < 5; i++) {
        struct timeval tv;
        tu_timeval_rtstore(&tv, (tu_usec_t) (base + offsets[i]), true);
        e[i] = api->time_new(api, &tv, record_time, &r[i]);
    }

    ASSERT_GE(tu_mainloop_iterate(m, 0, nullptr), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"-5ms", "-3ms", "-2ms", "-2ms second", "-1ms"}));
    for (tu_time_event *t : e)
        api->time_free(t);
}

// Many timers armed, re-armed, disarmed and freed at random: one iteration later exactly the armed
// ones have run, in the order of their due times, and each once.
TEST_F(MainloopTest, ManyTimersAgainstAModel) {
    constexpr int N = 300;
    std::mt19937 rng(12345);
    int64_t base = (int64_t) tu_rtclock_now() - 10 * (int64_t) TU_USEC_PER_SEC;

    struct slot {
        tu_time_event *e = nullptr;
        bool armed = false, freed = false;
        tu_usec_t due = 0;
        uint64_t order = 0; // arming order: breaks ties
    } slots[N];
    std::vector<int> fired;
    uint64_t arming = 0;

    auto cb = [](tu_mainloop_api *, tu_time_event *, const struct timeval *, void *ud) {
        auto *p = static_cast<std::pair<std::vector<int> *, int> *>(ud);
        p->first->push_back(p->second);
    };
    std::vector<std::pair<std::vector<int> *, int>> ids;
    ids.reserve(N);
    for (int i = 0; i < N; i++)
        ids.emplace_back(&fired, i);

    auto due_tv = [&](tu_usec_t due) {
        struct timeval tv;
        tu_timeval_rtstore(&tv, due, true);
        return tv;
    };

    for (int i = 0; i < N; i++) {
        slots[i].due = (tu_usec_t) (base + (int64_t) (rng() % 1000) * 10);
        struct timeval tv = due_tv(slots[i].due);
        slots[i].e = api->time_new(api, &tv, cb, &ids[(size_t) i]);
        slots[i].armed = true;
        slots[i].order = arming++;
    }

    for (int step = 0; step < 2000; step++) {
        slot &s = slots[rng() % N];
        if (s.freed)
            continue;
        switch (rng() % 8) {
        case 0:
            api->time_free(s.e);
            s.freed = true;
            s.armed = false;
            break;
        case 1:
            api->time_restart(s.e, nullptr);
            s.armed = false;
            break;
        default: {
            s.due = (tu_usec_t) (base + (int64_t) (rng() % 1000) * 10);
            struct timeval tv = due_tv(s.due);
            api->time_restart(s.e, &tv);
            s.armed = true;
            s.order = arming++;
            break;
        }
        }
    }

    std::vector<int> expected;
    for (int i = 0; i < N; i++)
        if (slots[i].armed)
            expected.push_back(i);
    std::sort(expected.begin(), expected.end(), [&](int a, int b) {
        return std::tie(slots[a].due, slots[a].order) < std::tie(slots[b].due, slots[b].order);
    });

    ASSERT_GE(tu_mainloop_iterate(m, 0, nullptr), 0);
    iterate_nonblocking(2);
    EXPECT_EQ(fired, expected);

    for (slot &s : slots)
        if (!s.freed)
            api->time_free(s.e);
}

/* Deferred events */

struct defer_record {
    std::vector<std::string> *log;
    std::string name;
    bool disable_self = false;
};

void record_defer(tu_mainloop_api *a, tu_defer_event *e, void *userdata) {
    auto *r = static_cast<defer_record *>(userdata);
    r->log->push_back(r->name);
    if (r->disable_self)
        a->defer_enable(e, 0);
}

TEST_F(MainloopTest, DeferredEventsRunOncePerIterationInCreationOrder) {
    std::vector<std::string> log;
    defer_record a{&log, "A"}, b{&log, "B"}, c{&log, "C"};
    tu_defer_event *ea = api->defer_new(api, record_defer, &a);
    tu_defer_event *eb = api->defer_new(api, record_defer, &b);
    tu_defer_event *ec = api->defer_new(api, record_defer, &c);

    auto one_iteration = [&] {
        log.clear();
        // Blocking: an enabled deferred event must keep the poll from waiting.
        EXPECT_GE(tu_mainloop_iterate(m, 1, nullptr), 0);
        return log;
    };
    arm_guard();

    EXPECT_EQ(one_iteration(), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(one_iteration(), (std::vector<std::string>{"A", "B", "C"}));

    api->defer_enable(eb, 0);
    EXPECT_EQ(one_iteration(), (std::vector<std::string>{"A", "C"}));
    api->defer_enable(eb, 1);
    api->defer_enable(eb, 1); // enabling twice counts once
    EXPECT_EQ(one_iteration(), (std::vector<std::string>{"A", "B", "C"}));

    // A callback that finished its work disables itself.
    c.disable_self = true;
    EXPECT_EQ(one_iteration(), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(one_iteration(), (std::vector<std::string>{"A", "B"}));

    api->defer_free(ea);
    api->defer_free(eb);
    api->defer_enable(ec, 0);
    // Nothing enabled any more: a non-blocking iteration runs nothing.
    log.clear();
    EXPECT_EQ(tu_mainloop_iterate(m, 0, nullptr), 0);
    EXPECT_TRUE(log.empty());
    api->defer_free(ec);
}

TEST_F(MainloopTest, DeferredEventCreatedByACallbackWaitsForTheNextIteration) {
    std::vector<std::string> log;
    struct maker {
        std::vector<std::string> *log;
        defer_record made;
        tu_defer_event *made_event = nullptr;
    } mk{&log, {&log, "made"}};
    defer_record z{&log, "Z"};

    tu_defer_event *e = api->defer_new(
        api,
        [](tu_mainloop_api *a, tu_defer_event *ev, void *ud) {
            auto *k = static_cast<maker *>(ud);
            k->log->push_back("maker");
            k->made_event = a->defer_new(a, record_defer, &k->made);
            a->defer_enable(ev, 0);
        },
        &mk);
    tu_defer_event *ez = api->defer_new(api, record_defer, &z);

    ASSERT_GE(tu_mainloop_iterate(m, 0, nullptr), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"maker", "Z"}));
    log.clear();
    ASSERT_GE(tu_mainloop_iterate(m, 0, nullptr), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"Z", "made"}));

    api->defer_free(e);
    api->defer_free(ez);
    api->defer_free(mk.made_event);
}

TEST_F(MainloopTest, OnceHelperRunsEachCallbackExactlyOnce) {
    std::vector<std::string> log;
    auto cb = [](tu_mainloop_api *, void *ud) {
        auto *r = static_cast<defer_record *>(ud);
        r->log->push_back(r->name);
    };
    defer_record first{&log, "first"}, second{&log, "second"};
    tu_mainloop_api_once(api, cb, &first);
    tu_mainloop_api_once(api, cb, &second);
    EXPECT_TRUE(log.empty()); // from the loop, not at once

    iterate_nonblocking(3);
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
    // The leak checker finds the bookkeeping if the freed deferred event did not release it.
}

/* Freeing from inside callbacks */

// Counts destroy callbacks per event and the calls of the event callbacks, and frees a chosen
// list of events from inside a chosen callback.
struct free_scene {
    tu_mainloop_api *api;
    std::vector<std::string> calls;
    std::vector<std::string> destroyed;

    struct item {
        free_scene *scene;
        std::string name;
        tu_io_event *io = nullptr;
        tu_time_event *time = nullptr;
        tu_defer_event *defer = nullptr;
        std::vector<item *> frees; // freed by this item's callback
        bool alive = true;
    };
    std::vector<std::unique_ptr<item>> items;

    item *add(const std::string &name) {
        items.push_back(std::make_unique<item>());
        items.back()->scene = this;
        items.back()->name = name;
        return items.back().get();
    }

    static void free_item(item *i) {
        ASSERT_TRUE(i->alive) << i->name;
        tu_mainloop_api *a = i->scene->api;
        if (i->io)
            a->io_free(i->io);
        if (i->time)
            a->time_free(i->time);
        if (i->defer)
            a->defer_free(i->defer);
        EXPECT_FALSE(i->alive) << i->name << ": destroy callback did not run at free time";
    }

    static void on_call(item *i) {
        i->scene->calls.push_back(i->name);
        std::vector<item *> victims;
        victims.swap(i->frees);
        for (item *victim : victims)
            free_item(victim);
    }

    static void on_destroy(item *i) {
        EXPECT_TRUE(i->alive) << i->name << ": destroyed twice";
        i->alive = false;
        i->scene->destroyed.push_back(i->name);
    }

    item *io(const std::string &name, int fd) {
        item *i = add(name);
        i->io = api->io_new(
            api, fd, TU_IO_EVENT_INPUT, [](tu_mainloop_api *, tu_io_event *, int, tu_io_event_flags_t, void *ud) { on_call(static_cast<item *>(ud)); },
            i);
        api->io_set_destroy(i->io, [](tu_mainloop_api *, tu_io_event *, void *ud) { on_destroy(static_cast<item *>(ud)); });
        return i;
    }

    item *time(const std::string &name) {
        item *i = add(name);
        struct timeval tv = mono_at(-1000);
        i->time = api->time_new(
            api, &tv, [](tu_mainloop_api *, tu_time_event *, const struct timeval *, void *ud) { on_call(static_cast<item *>(ud)); }, i);
        api->time_set_destroy(i->time, [](tu_mainloop_api *, tu_time_event *, void *ud) { on_destroy(static_cast<item *>(ud)); });
        return i;
    }

    item *defer(const std::string &name) {
        item *i = add(name);
        i->defer = api->defer_new(api, [](tu_mainloop_api *, tu_defer_event *, void *ud) { on_call(static_cast<item *>(ud)); }, i);
        api->defer_set_destroy(i->defer, [](tu_mainloop_api *, tu_defer_event *, void *ud) { on_destroy(static_cast<item *>(ud)); });
        return i;
    }
};

TEST_F(MainloopTest, EventsFreedFromInsideCallbacks) {
    // Dispatch order within one iteration: descriptor watches, timers, deferred events; each kind
    // in creation (timers: due) order. Every victim below would run later in the same iteration.
    pipe_fds p1, p2, p3;
    p1.put();
    p2.put();
    p3.put();

    free_scene s{api};
    auto *io_self = s.io("io self", p1.r());
    auto *io_killer = s.io("io killer", p2.r());
    auto *io_victim = s.io("io victim", p3.r());
    auto *time_self = s.time("time self");
    auto *time_killer = s.time("time killer");
    auto *time_victim = s.time("time victim");
    auto *time_by_io = s.time("time freed by io");
    auto *defer_self = s.defer("defer self");
    auto *defer_killer = s.defer("defer killer");
    auto *defer_victim = s.defer("defer victim");
    auto *defer_by_time = s.defer("defer freed by time");
    auto *defer_earlier = s.defer("defer freed after it ran");
    auto *defer_last = s.defer("defer last");

    io_self->frees = {io_self};
    io_killer->frees = {io_victim, time_by_io};
    time_self->frees = {time_self};
    time_killer->frees = {time_victim, defer_by_time};
    defer_self->frees = {defer_self};
    defer_killer->frees = {defer_victim};
    defer_last->frees = {defer_earlier, defer_last};

    ASSERT_GE(tu_mainloop_iterate(m, 0, nullptr), 0);
    EXPECT_EQ(s.calls, (std::vector<std::string>{"io self", "io killer", "time self", "time killer", "defer self",
                                                 "defer killer", "defer freed after it ran", "defer last"}));
    EXPECT_EQ(s.destroyed,
              (std::vector<std::string>{"io self", "io victim", "time freed by io", "time self", "time victim",
                                        "defer freed by time", "defer self", "defer victim",
                                        "defer freed after it ran", "defer last"}));

    // The freed events are gone for good; the survivors go on.
    s.calls.clear();
    iterate_nonblocking(2);
    EXPECT_EQ(s.calls, (std::vector<std::string>{"io killer", "defer killer", "io killer", "defer killer"}));

    // Freeing the loop runs the destroy callbacks of the survivors only.
    s.destroyed.clear();
    tu_mainloop_free(m);
    m = nullptr;
    std::sort(s.destroyed.begin(), s.destroyed.end());
    EXPECT_EQ(s.destroyed, (std::vector<std::string>{"defer killer", "io killer", "time killer"}));
}

// A destroy callback run while the loop is freed may free other events still alive.
TEST_F(MainloopTest, DestroyCallbackMayFreeOtherEventsWhileTheLoopIsFreed) {
    free_scene s{api};
    auto *owner = s.defer("owner");
    auto *timer = s.time("timer");
    auto *later = s.defer("later");
    api->defer_set_destroy(owner->defer, [](tu_mainloop_api *, tu_defer_event *, void *ud) {
        auto *i = static_cast<free_scene::item *>(ud);
        free_scene::on_destroy(i);
        for (auto &other : i->scene->items)
            if (other.get() != i && other->alive)
                free_scene::free_item(other.get());
    });
    (void) timer;
    (void) later;

    // The loop reaches the timer first, then the owner, whose destroy callback frees the deferred
    // event the loop would have reached next.
    tu_mainloop_free(m);
    m = nullptr;
    EXPECT_EQ(s.destroyed, (std::vector<std::string>{"timer", "owner", "later"}));
}

/* Quit and the poll function */

TEST_F(MainloopTest, QuitFromACallbackEndsTheRunWithItsValue) {
    std::vector<std::string> log;
    defer_record after{&log, "after quit"};
    tu_defer_event *q = api->defer_new(
        api, [](tu_mainloop_api *a, tu_defer_event *, void *) { a->quit(a, 42); }, nullptr);
    tu_defer_event *d = api->defer_new(api, record_defer, &after);

    int retval = 0;
    EXPECT_EQ(tu_mainloop_run(m, &retval), 0);
    EXPECT_EQ(retval, 42);
    EXPECT_EQ(tu_mainloop_get_retval(m), 42);
    EXPECT_TRUE(log.empty()); // no callback after the quit in the same iteration

    // The loop stays quit.
    retval = 0;
    EXPECT_EQ(tu_mainloop_iterate(m, 1, &retval), -2);
    EXPECT_EQ(retval, 42);

    api->defer_free(q);
    api->defer_free(d);
}

struct poll_probe {
    int calls = 0;
    int timeout = -2;
    std::vector<struct pollfd> seen;
    int mark_readable_fd = -1; // the probe reports this descriptor readable itself
};

int probe_poll(struct pollfd *ufds, unsigned long nfds, int timeout, void *userdata) {
    auto *p = static_cast<poll_probe *>(userdata);
    p->calls++;
    p->timeout = timeout;
    p->seen.assign(ufds, ufds + nfds);
    int n = 0;
    for (unsigned long i = 0; i < nfds; i++) {
        ufds[i].revents = 0;
        if (ufds[i].fd >= 0 && ufds[i].fd == p->mark_readable_fd) {
            ufds[i].revents = POLLIN;
            n++;
        }
    }
    return n;
}

TEST_F(MainloopTest, PollFunctionReplacesPoll) {
    poll_probe probe;
    tu_mainloop_set_poll_func(m, probe_poll, &probe);

    // Nothing to wait for: no bound.
    ASSERT_GE(tu_mainloop_iterate(m, 1, nullptr), 0);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(probe.timeout, -1);

    // A timer an hour away bounds the wait by (about) an hour.
    struct timeval tv = mono_at((int64_t) HOUR);
    tu_time_event *t = api->time_new(api, &tv, record_time, nullptr);
    ASSERT_GE(tu_mainloop_iterate(m, 1, nullptr), 0);
    EXPECT_GT(probe.timeout, 0);
    EXPECT_LE(probe.timeout, (int) (HOUR / TU_USEC_PER_MSEC));

    // A non-blocking iteration does not wait.
    ASSERT_GE(tu_mainloop_iterate(m, 0, nullptr), 0);
    EXPECT_EQ(probe.timeout, 0);

    // The watched descriptor is in the array, and what the poll function reports is dispatched:
    // the pipe is empty, only the probe says it is readable.
    pipe_fds p;
    io_record rec;
    tu_io_event *e = api->io_new(api, p.r(), TU_IO_EVENT_INPUT, record_io, &rec);
    probe.mark_readable_fd = p.r();
    ASSERT_EQ(tu_mainloop_iterate(m, 1, nullptr), 1);
    bool found = false;
    for (const struct pollfd &f : probe.seen)
        if (f.fd == p.r()) {
            found = true;
            EXPECT_EQ(f.events, POLLIN);
        }
    EXPECT_TRUE(found);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.flags, TU_IO_EVENT_INPUT);

    // A paused watch is not polled.
    api->io_enable(e, TU_IO_EVENT_NULL);
    ASSERT_EQ(tu_mainloop_iterate(m, 0, nullptr), 0);
    for (const struct pollfd &f : probe.seen)
        EXPECT_NE(f.fd, p.r());
    EXPECT_EQ(rec.calls, 1);

    // An enabled deferred event: no wait.
    tu_defer_event *d = api->defer_new(api, [](tu_mainloop_api *, tu_defer_event *, void *) {}, nullptr);
    ASSERT_GE(tu_mainloop_iterate(m, 1, nullptr), 0);
    EXPECT_EQ(probe.timeout, 0);

    // Null restores poll(2).
    tu_mainloop_set_poll_func(m, nullptr, nullptr);
    int before = probe.calls;
    ASSERT_GE(tu_mainloop_iterate(m, 1, nullptr), 0);
    EXPECT_EQ(probe.calls, before);

    api->defer_free(d);
    api->io_free(e);
    api->time_free(t);
}

/* Signals */

class MainloopSignalTest : public MainloopTest {
protected:
    void SetUp() override {
        MainloopTest::SetUp();
        ASSERT_EQ(tu_signal_init(api), 0);
    }
    void TearDown() override {
        tu_signal_done();
        MainloopTest::TearDown();
    }
};

struct signal_record {
    std::vector<int> sigs;
    std::vector<std::string> destroyed;
    tu_mainloop_api *api_seen = nullptr;
    bool free_self = false;
};

void record_signal(tu_mainloop_api *a, tu_signal_event *e, int sig, void *userdata) {
    auto *r = static_cast<signal_record *>(userdata);
    r->sigs.push_back(sig);
    r->api_seen = a;
    if (r->free_self)
        tu_signal_free(e);
}

void record_signal_destroy(tu_mainloop_api *, tu_signal_event *, void *userdata) {
    static_cast<signal_record *>(userdata)->destroyed.push_back("destroyed");
}

TEST_F(MainloopSignalTest, SignalIsDeliveredThroughTheLoop) {
    signal_record rec;
    tu_signal_event *e = tu_signal_new(SIGUSR1, record_signal, &rec);
    ASSERT_NE(e, nullptr);

    ASSERT_EQ(raise(SIGUSR1), 0);
    EXPECT_TRUE(rec.sigs.empty()); // the handler only writes to the pipe

    ASSERT_TRUE(iterate_until([&] { return !rec.sigs.empty(); }));
    EXPECT_EQ(rec.sigs, std::vector<int>{SIGUSR1});
    EXPECT_EQ(rec.api_seen, api);
}

TEST_F(MainloopSignalTest, SignalsArrivingTogetherAreDeliveredInOrderOnePerIteration) {
    signal_record rec;
    ASSERT_NE(tu_signal_new(SIGUSR1, record_signal, &rec), nullptr);
    ASSERT_NE(tu_signal_new(SIGUSR2, record_signal, &rec), nullptr);

    ASSERT_EQ(raise(SIGUSR2), 0);
    ASSERT_EQ(raise(SIGUSR1), 0);
    ASSERT_EQ(raise(SIGUSR2), 0);

    ASSERT_TRUE(iterate_until([&] { return !rec.sigs.empty(); }));
    EXPECT_EQ(rec.sigs.size(), 1u);
    ASSERT_TRUE(iterate_until([&] { return rec.sigs.size() == 3; }));
    EXPECT_EQ(rec.sigs, (std::vector<int>{SIGUSR2, SIGUSR1, SIGUSR2}));
}

TEST_F(MainloopSignalTest, SecondEventForASignalIsRefusedAndFreeRestoresTheOldDisposition) {
    struct sigaction ign, old;
    memset(&ign, 0, sizeof(ign));
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGUSR2, &ign, &old), 0);

    signal_record first, second;
    tu_signal_event *e = tu_signal_new(SIGUSR2, record_signal, &first);
    ASSERT_NE(e, nullptr);
    tu_signal_set_destroy(e, record_signal_destroy);
    EXPECT_EQ(tu_signal_new(SIGUSR2, record_signal, &second), nullptr);

    // The first event is still the one in force.
    ASSERT_EQ(raise(SIGUSR2), 0);
    ASSERT_TRUE(iterate_until([&] { return !first.sigs.empty(); }));
    EXPECT_TRUE(second.sigs.empty());

    tu_signal_free(e);
    EXPECT_EQ(first.destroyed, std::vector<std::string>{"destroyed"});
    struct sigaction now;
    ASSERT_EQ(sigaction(SIGUSR2, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    ASSERT_EQ(raise(SIGUSR2), 0); // ignored again: the process lives on

    ASSERT_EQ(sigaction(SIGUSR2, &old, nullptr), 0);
}

TEST_F(MainloopSignalTest, SignalEventMayFreeItselfFromItsCallback) {
    signal_record rec;
    rec.free_self = true;
    tu_signal_event *e = tu_signal_new(SIGUSR1, record_signal, &rec);
    ASSERT_NE(e, nullptr);
    tu_signal_set_destroy(e, record_signal_destroy);

    ASSERT_EQ(raise(SIGUSR1), 0);
    ASSERT_TRUE(iterate_until([&] { return !rec.sigs.empty(); }));
    EXPECT_EQ(rec.destroyed, std::vector<std::string>{"destroyed"});

    struct sigaction now;
    ASSERT_EQ(sigaction(SIGUSR1, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST_F(MainloopSignalTest, DoneFreesEveryEventAndAllowsANewStart) {
    signal_record a, b;
    tu_signal_event *ea = tu_signal_new(SIGUSR1, record_signal, &a);
    tu_signal_event *eb = tu_signal_new(SIGUSR2, record_signal, &b);
    tu_signal_set_destroy(ea, record_signal_destroy);
    tu_signal_set_destroy(eb, record_signal_destroy);

    tu_signal_done();
    EXPECT_EQ(a.destroyed.size(), 1u);
    EXPECT_EQ(b.destroyed.size(), 1u);
    struct sigaction now;
    ASSERT_EQ(sigaction(SIGUSR1, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);

    // Started again (TearDown ends it), it delivers as before.
    ASSERT_EQ(tu_signal_init(api), 0);
    signal_record c;
    ASSERT_NE(tu_signal_new(SIGUSR1, record_signal, &c), nullptr);
    ASSERT_EQ(raise(SIGUSR1), 0);
    ASSERT_TRUE(iterate_until([&] { return !c.sigs.empty(); }));
}

TEST_F(MainloopSignalTest, InitTwiceIsFatal) {
    EXPECT_DEATH(tu_signal_init(api), "Assertion '!api' failed");
}

} // namespace
