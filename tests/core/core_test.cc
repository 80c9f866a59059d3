// The core object on a real main loop: what a new core holds, its memory pool, exit and exit on
// idle, when it gives pool memory back, its message handler, its hooks, the checks of its free
// function, and the shared-object map.
//
// Nothing here measures time: idle timers are armed with a time of zero, and every run of the
// loop that could hang on a fault is bounded by a guard timer an hour away whose quit value no
// test expects.

#include <signal.h>
#include <string.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/mainloop.h>
#include <tunra/timeval.h>
#include <tunra/xmalloc.h>

#include "../common/runtime/log_capture.h"
#include "core/core.h"
#include "core/module.h"
#include "runtime/asyncmsgq.h"
#include "core/shared.h"
#include "core/sink.h"
#include "core/source.h"
#include "runtime/rtclock.h"
#include "runtime/strbuf.h"

namespace {

constexpr int GUARD_RETVAL = -4242;
constexpr tu_usec_t HOUR = 3600 * TU_USEC_PER_SEC;

struct CoreTest : testing::Test {
    tu_mainloop *loop = nullptr;
    tu_core *core = nullptr;
    tu_time_event *guard = nullptr;

    void SetUp() override {
        loop = tu_mainloop_new();
        ASSERT_NE(loop, nullptr);
        core = tu_core_new(tu_mainloop_get_api(loop), false, 0);
        ASSERT_NE(core, nullptr);
    }

    void TearDown() override {
        if (guard)
            tu_mainloop_get_api(loop)->time_free(guard);
        if (core)
            tu_core_unref(core);
        if (loop)
            tu_mainloop_free(loop);
    }

    // Runs the loop until something quits it; a fault that quits nothing ends at the guard.
    int run() {
        if (!guard)
            guard = tu_core_rttime_new(
                core, tu_rtclock_now() + HOUR,
                [](tu_mainloop_api *a, tu_time_event *, const struct timeval *, void *) {
                    a->quit(a, GUARD_RETVAL);
                },
                nullptr);
        int retval = 12345;
        EXPECT_EQ(tu_mainloop_run(loop, &retval), 0);
        return retval;
    }

    // Runs the loop until nothing is left to do without waiting.
    int drain() {
        int total = 0, r, retval;
        while ((r = tu_mainloop_iterate(loop, 0, &retval)) > 0)
            total += r;
        return r == -2 ? -2 : total;
    }
};

TEST_F(CoreTest, NewCoreHoldsTheDefaults) {
    EXPECT_TRUE(tu_core_isinstance(core));
    EXPECT_TRUE(tu_msgobject_isinstance(core));
    EXPECT_EQ(tu_object_refcnt(TU_OBJECT(core)), 1);

    EXPECT_EQ(core->state, TU_CORE_RUNNING);
    EXPECT_EQ(core->mainloop, tu_mainloop_get_api(loop));
    for (tu_idxset *s : {core->clients, core->cards, core->sinks, core->sources, core->sink_inputs,
                         core->source_outputs, core->modules, core->scache}) {
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(tu_idxset_isempty(s));
    }
    EXPECT_TRUE(tu_hashmap_isempty(core->namereg));
    EXPECT_TRUE(tu_hashmap_isempty(core->shared));
    EXPECT_EQ(core->default_sink, nullptr);
    EXPECT_EQ(core->default_source, nullptr);

    EXPECT_EQ(core->default_sample_spec.format, TU_SAMPLE_S16LE);
    EXPECT_EQ(core->default_sample_spec.rate, 44100u);
    EXPECT_EQ(core->default_sample_spec.channels, 2u);
    ASSERT_EQ(core->default_channel_map.channels, 2u);
    EXPECT_EQ(core->default_channel_map.map[0], TU_CHANNEL_POSITION_FRONT_LEFT);
    EXPECT_EQ(core->default_channel_map.map[1], TU_CHANNEL_POSITION_FRONT_RIGHT);
    EXPECT_EQ(core->alternate_sample_rate, 0u);
    EXPECT_EQ(core->default_n_fragments, 4u);
    EXPECT_EQ(core->default_fragment_size_msec, 25u);
    EXPECT_EQ(core->deferred_volume_safety_margin_usec, 8000u);
    EXPECT_EQ(core->deferred_volume_extra_delay_usec, 0);

    EXPECT_EQ(core->module_defer_unload_event, nullptr);
    EXPECT_EQ(core->subscription_defer_event, nullptr);
    EXPECT_EQ(core->subscriptions, nullptr);
    EXPECT_EQ(core->subscription_event_queue, nullptr);
    EXPECT_EQ(core->subscription_event_last, nullptr);
    EXPECT_EQ(core->exit_event, nullptr);  // exit_idle_time is -1: never idle out
    EXPECT_EQ(core->scache_auto_unload_event, nullptr);
    EXPECT_EQ(core->exit_idle_time, -1);
    EXPECT_EQ(core->scache_idle_time, 20);

    EXPECT_TRUE(core->flat_volumes);
    EXPECT_FALSE(core->disallow_module_loading);
    EXPECT_FALSE(core->disallow_exit);
    EXPECT_FALSE(core->running_as_daemon);
    EXPECT_FALSE(core->realtime_scheduling);
    EXPECT_FALSE(core->disable_remixing);
    EXPECT_FALSE(core->disable_lfe_remixing);
    EXPECT_TRUE(core->deferred_volume);

    EXPECT_EQ(core->resample_method, 9);
    EXPECT_STREQ(tu_resample_method_to_string(core->resample_method), "speex-float-3");
    EXPECT_EQ(core->realtime_priority, 5);
    EXPECT_EQ(core->server_type, TU_SERVER_TYPE_UNSET);
    EXPECT_EQ(core->cpu_info.cpu_type, TU_CPU_UNDEFINED);

    ASSERT_NE(core->mempool, nullptr);
    EXPECT_FALSE(tu_mempool_is_shared(core->mempool));
}

TEST_F(CoreTest, SharedPoolWhenAskedAndAvailable) {
    tu_core *c = tu_core_new(tu_mainloop_get_api(loop), true, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(tu_mempool_is_shared(c->mempool));
    tu_core_unref(c);
}

// No shared segment can be sized while files may not grow past 1 MiB (the pool asks for 64 MiB;
// the captured log stays well below): the core warns once and runs on a private pool. A core that did not ask for shared memory never tries (and never warns).
TEST(CorePool, FallsBackToAPrivatePoolWithOneWarning) {
    const std::string warning =
        "failed to allocate shared memory pool. Falling back to a normal memory pool.";

    for (bool shared : {true, false}) {
        auto r = tu_test::run_logged({}, [shared] {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {1 << 20, 1 << 20};
            if (setrlimit(RLIMIT_FSIZE, &rl) < 0)
                return 10;
            tu_log_set_level(TU_LOG_WARN);

            tu_mainloop *m = tu_mainloop_new();
            tu_core *c = tu_core_new(tu_mainloop_get_api(m), shared, 0);
            if (!c)
                return 11;
            int rc = tu_mempool_is_shared(c->mempool) ? 12 : 0;
            tu_core_unref(c);
            tu_mainloop_free(m);
            return rc;
        });
        SCOPED_TRACE(shared);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        size_t first = r.err.find(warning);
        if (shared) {
            ASSERT_NE(first, std::string::npos) << r.err;
            EXPECT_EQ(r.err.find(warning, first + 1), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(first, std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("shm"), std::string::npos) << r.err;
        }
    }
}

TEST_F(CoreTest, CookiesTellCoresApart) {
    tu_core *other = tu_core_new(tu_mainloop_get_api(loop), false, 0);
    ASSERT_NE(other, nullptr);
    tu_core *third = tu_core_new(tu_mainloop_get_api(loop), false, 0);
    ASSERT_NE(third, nullptr);
    // Three equal random 32-bit values would mean the cookie is not drawn at all.
    EXPECT_FALSE(core->cookie == other->cookie && other->cookie == third->cookie);
    tu_core_unref(third);
    tu_core_unref(other);
}

TEST(CoreExit, RefusedWhenDisallowedUnlessForced) {
    struct exit_case {
        bool disallow, force;
        int retval;
        int result;  // of tu_core_exit
        bool quits;
    };
    const exit_case cases[] = {
        {false, false, 3, 0, true},
        {true, false, 1, -1, false},
        {true, true, 7, 0, true},
        {false, true, 4, 0, true},
    };
    for (const exit_case &ec : cases) {
        SCOPED_TRACE(testing::Message() << "disallow " << ec.disallow << " force " << ec.force);
        tu_mainloop *m = tu_mainloop_new();
        tu_core *c = tu_core_new(tu_mainloop_get_api(m), false, 0);
        ASSERT_NE(c, nullptr);
        c->disallow_exit = ec.disallow;

        EXPECT_EQ(tu_core_exit(c, ec.force, ec.retval), ec.result);
        int retval = 12345;
        const int r = tu_mainloop_iterate(m, 0, &retval);
        if (ec.quits) {
            EXPECT_EQ(r, -2);
            EXPECT_EQ(retval, ec.retval);
        } else {
            EXPECT_GE(r, 0);
        }
        tu_core_unref(c);
        tu_mainloop_free(m);
    }
}

// The daemon sets exit_idle_time after the core exists and then checks once: a server that no
// client ever reaches must still idle out, with status 0 even when exit is disallowed.
TEST(CoreIdle, ExitIdleTimeSetAfterCreationQuitsOnceChecked) {
    auto r = tu_test::run_logged({}, [] {
        tu_log_set_level(TU_LOG_INFO);
        tu_mainloop *m = tu_mainloop_new();
        tu_core *c = tu_core_new(tu_mainloop_get_api(m), false, 0);
        if (c->exit_event)
            return 10;

        c->exit_idle_time = 0;
        c->disallow_exit = true;
        int retval = -1;
        // Without the check nothing is armed: the loop has nothing to do.
        if (tu_mainloop_iterate(m, 0, &retval) != 0)
            return 11;

        tu_core_check_idle(c);
        if (!c->exit_event)
            return 12;
        tu_time_event *guard = tu_core_rttime_new(
            c, tu_rtclock_now() + HOUR,
            [](tu_mainloop_api *a, tu_time_event *, const struct timeval *, void *) {
                a->quit(a, GUARD_RETVAL);
            },
            nullptr);
        if (tu_mainloop_run(m, &retval) != 0)
            return 13;
        fprintf(stderr, "retval %d\n", retval);

        tu_mainloop_get_api(m)->time_free(guard);
        tu_core_unref(c);
        tu_mainloop_free(m);
        return 0;
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("We are idle, quitting..."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("retval 0\n"), std::string::npos) << r.err;
}

TEST_F(CoreTest, IdleTimerFollowsTheClients) {
    int client;  // the sets hold plain pointers; any address stands for a client

    // Never idle out: no timer, with or without clients.
    tu_core_check_idle(core);
    EXPECT_EQ(core->exit_event, nullptr);

    core->exit_idle_time = 0;
    uint32_t idx;
    ASSERT_EQ(tu_idxset_put(core->clients, &client, &idx), 0);
    tu_core_check_idle(core);
    EXPECT_EQ(core->exit_event, nullptr);

    // The last client goes: armed; a client comes back before it fires: cancelled.
    tu_idxset_remove_by_index(core->clients, idx);
    tu_core_check_idle(core);
    tu_time_event *armed = core->exit_event;
    EXPECT_NE(armed, nullptr);
    tu_core_check_idle(core);
    EXPECT_EQ(core->exit_event, armed);  // an armed timer keeps its first deadline

    ASSERT_EQ(tu_idxset_put(core->clients, &client, &idx), 0);
    tu_core_check_idle(core);
    EXPECT_EQ(core->exit_event, nullptr);
    EXPECT_GE(drain(), 0);  // the cancelled timer does not quit the loop

    // Gone again: the next timer pass quits with status 0.
    tu_idxset_remove_by_index(core->clients, idx);
    tu_core_check_idle(core);
    EXPECT_EQ(run(), 0);
}

TEST_F(CoreTest, RttimeTimersRunOnTheMonotonicClock) {
    struct fired {
        int count = 0;
        struct timeval tv = {};
    } f;
    auto cb = [](tu_mainloop_api *a, tu_time_event *, const struct timeval *tv, void *userdata) {
        auto *p = static_cast<fired *>(userdata);
        p->count++;
        p->tv = *tv;
        a->quit(a, 5);
    };

    tu_time_event *e = tu_core_rttime_new(core, tu_rtclock_now() + HOUR, cb, &f);
    ASSERT_NE(e, nullptr);
    EXPECT_GE(drain(), 0);
    EXPECT_EQ(f.count, 0);

    // Restarted into the past on the monotonic clock: due at once, reported without the flag.
    const tu_usec_t due = tu_rtclock_now() > 1000 ? tu_rtclock_now() - 1000 : 0;
    tu_core_rttime_restart(core, e, due);
    EXPECT_EQ(run(), 5);
    EXPECT_EQ(f.count, 1);
    EXPECT_EQ(tu_timeval_load(&f.tv), due);

    tu_mainloop_get_api(loop)->time_free(e);
}

// Fake devices: zeroed records of the declared types with only the state the core reads.
struct vacuum_case {
    const char *what;
    bool stream;
    std::vector<tu_sink_state_t> sinks;
    std::vector<tu_source_state_t> sources;
    const char *expected;  // the log line, or null when nothing is vacuumed
};

TEST(CoreVacuum, RulesInOrder) {
    const char *const no_streams = "Hmm, no streams around, trying to vacuum.";
    const char *const suspended = "All sinks and sources are suspended, vacuuming memory";
    const vacuum_case cases[] = {
        {"nothing at all", false, {}, {}, no_streams},
        // Without streams the devices are not even looked at.
        {"no streams, a running sink", false, {TU_SINK_RUNNING}, {TU_SOURCE_IDLE}, no_streams},
        {"a stream, a running sink", true, {TU_SINK_RUNNING}, {}, nullptr},
        {"a stream, an idle source", true, {TU_SINK_SUSPENDED}, {TU_SOURCE_IDLE}, nullptr},
        {"a stream, one sink of two idle", true, {TU_SINK_SUSPENDED, TU_SINK_IDLE}, {}, nullptr},
        {"a stream, all suspended", true, {TU_SINK_SUSPENDED, TU_SINK_SUSPENDED},
         {TU_SOURCE_SUSPENDED}, suspended},
        {"a stream, no devices", true, {}, {}, suspended},
    };

    for (const vacuum_case &vc : cases) {
        SCOPED_TRACE(vc.what);
        auto r = tu_test::run_logged({}, [&vc] {
            tu_log_set_level(TU_LOG_DEBUG);
            tu_mainloop *m = tu_mainloop_new();
            tu_core *c = tu_core_new(tu_mainloop_get_api(m), false, 0);

            std::vector<std::unique_ptr<tu_sink>> sinks;
            std::vector<std::unique_ptr<tu_source>> sources;
            for (tu_sink_state_t st : vc.sinks) {
                sinks.push_back(std::make_unique<tu_sink>());
                sinks.back()->state = st;
                tu_idxset_put(c->sinks, sinks.back().get(), nullptr);
            }
            for (tu_source_state_t st : vc.sources) {
                sources.push_back(std::make_unique<tu_source>());
                sources.back()->state = st;
                tu_idxset_put(c->sources, sources.back().get(), nullptr);
            }
            int stream;
            if (vc.stream)
                tu_idxset_put(c->sink_inputs, &stream, nullptr);

            fprintf(stderr, "--\n");
            tu_core_maybe_vacuum(c);
            fprintf(stderr, "--\n");

            while (tu_idxset_steal_first(c->sinks, nullptr))
                ;
            while (tu_idxset_steal_first(c->sources, nullptr))
                ;
            while (tu_idxset_steal_first(c->sink_inputs, nullptr))
                ;
            tu_core_unref(c);
            tu_mainloop_free(m);
            return 0;
        });
        ASSERT_EQ(r.exit_status, 0) << r.err;
        size_t from = r.err.find("--\n"), to = r.err.find("--\n", from + 3);
        ASSERT_NE(to, std::string::npos) << r.err;
        std::string between = r.err.substr(from + 3, to - from - 3);
        if (vc.expected) {
            EXPECT_NE(between.find(vc.expected), std::string::npos) << between;
            // One rule, one line.
            EXPECT_EQ(between.find(vc.expected == no_streams ? suspended : no_streams),
                      std::string::npos)
                << between;
        } else {
            EXPECT_EQ(between.find("vacuum"), std::string::npos) << between;
        }
    }
}

// An I/O thread posts the unload message on its queue back to the main thread, which dispatches
// it to the core: the module goes at once, also while loading is disallowed.
TEST_F(CoreTest, UnloadMessageUnloadsTheModuleWithForce) {
    ASSERT_EQ(lt_dlinit(), 0);  // before the search path: the first lt_dlinit() resets it
    ASSERT_EQ(lt_dlsetsearchpath(TU_TEST_MODULE_DIR), 0);

    tu_module *keep = tu_module_load(core, "module-test-noop", nullptr);
    tu_module *m = tu_module_load(core, "module-test-noop", "n_used=1");
    ASSERT_NE(keep, nullptr);
    ASSERT_NE(m, nullptr);
    const uint32_t idx = m->index;
    core->disallow_module_loading = true;

    tu_asyncmsgq *q = tu_asyncmsgq_new(0);
    tu_asyncmsgq_post(q, TU_MSGOBJECT(core), TU_CORE_MESSAGE_UNLOAD_MODULE, m, 0, nullptr, nullptr);
    tu_msgobject *o;
    int code;
    void *userdata;
    int64_t offset;
    ASSERT_EQ(tu_asyncmsgq_get(q, &o, &code, &userdata, &offset, nullptr, false), 0);
    EXPECT_EQ(tu_asyncmsgq_dispatch(o, code, userdata, offset, nullptr), 0);
    tu_asyncmsgq_done(q, 0);
    tu_asyncmsgq_unref(q);

    EXPECT_EQ(tu_idxset_get_by_index(core->modules, idx), nullptr);
    EXPECT_EQ(tu_idxset_size(core->modules), 1u);
    EXPECT_EQ(tu_idxset_get_by_index(core->modules, keep->index), keep);

    // Codes the core does not know are refused and touch nothing.
    tu_msgobject *co = TU_MSGOBJECT(core);
    EXPECT_EQ(co->process_msg(co, TU_CORE_MESSAGE_MAX, keep, 0, nullptr), -1);
    EXPECT_EQ(co->process_msg(co, -1, keep, 0, nullptr), -1);
    EXPECT_EQ(tu_idxset_size(core->modules), 1u);

    core->disallow_module_loading = false;
    tu_module_unload(core, keep, false);
    EXPECT_TRUE(tu_idxset_isempty(core->modules));
}

// Hook order and veto belong to the hook lists; here: every one of the core's hooks is live with
// the core as its data, so that a module's veto of a creation reaches the creator.
TEST_F(CoreTest, HooksCarryTheCoreAndAVetoStopsTheFiring) {
    struct seen {
        void *hook_data = nullptr;
        int calls = 0;
    };

    for (int h = 0; h < TU_CORE_HOOK_MAX; h++) {
        SCOPED_TRACE(h);
        EXPECT_EQ(core->hooks[h].data, core);
        EXPECT_EQ(core->hooks[h].slots, nullptr);

        seen veto, later;
        tu_hook_slot *s1 = tu_hook_connect(
            &core->hooks[h], TU_HOOK_EARLY,
            [](void *hd, void *, void *sd) {
                static_cast<seen *>(sd)->hook_data = hd;
                static_cast<seen *>(sd)->calls++;
                return TU_HOOK_CANCEL;
            },
            &veto);
        tu_hook_slot *s2 = tu_hook_connect(
            &core->hooks[h], TU_HOOK_NORMAL,
            [](void *hd, void *, void *sd) {
                static_cast<seen *>(sd)->calls++;
                return TU_HOOK_OK;
            },
            &later);

        int new_data;
        EXPECT_EQ(tu_hook_fire(&core->hooks[h], &new_data), TU_HOOK_CANCEL);
        EXPECT_EQ(veto.calls, 1);
        EXPECT_EQ(veto.hook_data, core);
        EXPECT_EQ(later.calls, 0);

        // One slot left connected on purpose: the core's free function releases it.
        tu_hook_slot_free(s1);
        (void) s2;
    }
}

// What the free function requires, each a fatal assertion with its own text.
TEST(CoreDeath, FreeingRequiresEmptySetsAndNoDefaults) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");

    struct death_case {
        const char *what;
        void (*leave)(tu_core *c);
        const char *text;
    };
    static int thing;
    static tu_sink sink;
    static tu_source source;
    const death_case cases[] = {
        {"a module", [](tu_core *c) { tu_idxset_put(c->modules, &thing, nullptr); },
         "Assertion 'tu_idxset_isempty\\(c->modules\\)' failed"},
        {"a sink", [](tu_core *c) { tu_idxset_put(c->sinks, &thing, nullptr); },
         "Assertion 'tu_idxset_isempty\\(c->sinks\\)' failed"},
        {"a name", [](tu_core *c) { tu_hashmap_put(c->namereg, "x", &thing); },
         "Assertion 'tu_hashmap_isempty\\(c->namereg\\)' failed"},
        {"a shared object", [](tu_core *c) { tu_shared_set(c, "x", &thing); },
         "Assertion 'tu_hashmap_isempty\\(c->shared\\)' failed"},
        {"a default sink", [](tu_core *c) { c->default_sink = &sink; },
         "Assertion '!c->default_sink' failed"},
        {"a default source", [](tu_core *c) { c->default_source = &source; },
         "Assertion '!c->default_source' failed"},
    };

    for (const death_case &dc : cases) {
        SCOPED_TRACE(dc.what);
        EXPECT_DEATH(
            {
                tu_mainloop *m = tu_mainloop_new();
                tu_core *c = tu_core_new(tu_mainloop_get_api(m), false, 0);
                dc.leave(c);
                tu_core_unref(c);
            },
            dc.text);
    }
}

// --- shared objects ----------------------------------------------------------------------------

TEST_F(CoreTest, SharedObjectsByName) {
    int a, b, c;

    EXPECT_EQ(tu_shared_get(core, "bus"), nullptr);
    EXPECT_EQ(tu_shared_remove(core, "bus"), -1);

    // The map keeps its own copy of the name.
    char name[] = "bus";
    EXPECT_EQ(tu_shared_set(core, name, &a), 0);
    strcpy(name, "xyz");
    EXPECT_EQ(tu_shared_get(core, "bus"), &a);
    EXPECT_EQ(tu_shared_get(core, "xyz"), nullptr);

    // A taken name is refused and keeps its data.
    EXPECT_EQ(tu_shared_set(core, "bus", &b), -1);
    EXPECT_EQ(tu_shared_get(core, "bus"), &a);

    // Replace works on present and absent names alike.
    EXPECT_EQ(tu_shared_replace(core, "bus", &b), 0);
    EXPECT_EQ(tu_shared_get(core, "bus"), &b);
    EXPECT_EQ(tu_shared_replace(core, "cookie", &c), 0);
    EXPECT_EQ(tu_shared_get(core, "cookie"), &c);

    EXPECT_EQ(tu_shared_remove(core, "bus"), 0);
    EXPECT_EQ(tu_shared_get(core, "bus"), nullptr);
    EXPECT_EQ(tu_shared_remove(core, "bus"), -1);
    EXPECT_EQ(tu_shared_remove(core, "cookie"), 0);
}

TEST_F(CoreTest, SharedDumpListsEntriesInOrderOfSetting) {
    int a, b, c;
    ASSERT_EQ(tu_shared_set(core, "zeta", &a), 0);
    ASSERT_EQ(tu_shared_set(core, "alpha", &b), 0);
    ASSERT_EQ(tu_shared_set(core, "mid", &c), 0);

    char expected[256];
    snprintf(expected, sizeof(expected), "[zeta] -> [%p]\n[alpha] -> [%p]\n[mid] -> [%p]\n",
             (void *) &a, (void *) &b, (void *) &c);

    tu_strbuf *sb = tu_strbuf_new();
    tu_shared_dump(core, sb);
    char *text = tu_strbuf_tostring_free(sb);
    EXPECT_STREQ(text, expected);
    tu_xfree(text);

    for (const char *n : {"zeta", "alpha", "mid"})
        EXPECT_EQ(tu_shared_remove(core, n), 0);
}

}  // namespace
