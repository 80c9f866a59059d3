// The threaded main loop's life: a loop never started, the environment its callbacks run in (the
// loop thread, its name, its blocked signals), a quit from a callback, and the calls that are
// programming errors inside a callback and end the process.

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <tunra/mainloop-api.h>
#include <tunra/thread-mainloop.h>

namespace {

struct loop_deleter {
    void operator()(tu_threaded_mainloop *m) const { tu_threaded_mainloop_free(m); }
};
using loop_ptr = std::unique_ptr<tu_threaded_mainloop, loop_deleter>;

std::string thread_name() {
    char name[17] = {};
    prctl(PR_GET_NAME, name);
    return name;
}

TEST(ThreadedMainloop, NeverStartedLoopStopsAtOnceAndFreesWithoutAThread) {
    tu_threaded_mainloop *m = tu_threaded_mainloop_new();
    ASSERT_NE(m, nullptr);
    EXPECT_NE(tu_threaded_mainloop_get_api(m), nullptr);
    EXPECT_EQ(tu_threaded_mainloop_in_thread(m), 0);
    tu_threaded_mainloop_stop(m);
    // The lock works without a thread, and recursively.
    tu_threaded_mainloop_lock(m);
    tu_threaded_mainloop_lock(m);
    tu_threaded_mainloop_unlock(m);
    tu_threaded_mainloop_unlock(m);
    tu_threaded_mainloop_free(m);
}

// What a callback of the running loop observes, handed over with signal and accept.
struct observation {
    tu_threaded_mainloop *m;
    bool done = false;
    int in_thread = -1;
    std::string name;
    bool all_signals_blocked = false;
};

void observe_cb(tu_mainloop_api *, void *userdata) {
    auto *o = static_cast<observation *>(userdata);
    o->in_thread = tu_threaded_mainloop_in_thread(o->m);
    o->name = thread_name();
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    o->all_signals_blocked = true;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGCHLD, SIGPIPE})
        if (!sigismember(&mask, sig))
            o->all_signals_blocked = false;
    o->done = true;
    tu_threaded_mainloop_signal(o->m, 1);
}

// Runs observe_cb in the loop thread and waits for its observation.
observation observe(tu_threaded_mainloop *m) {
    observation o;
    o.m = m;
    tu_threaded_mainloop_lock(m);
    tu_mainloop_api_once(tu_threaded_mainloop_get_api(m), observe_cb, &o);
    while (!o.done)
        tu_threaded_mainloop_wait(m);
    tu_threaded_mainloop_accept(m);
    tu_threaded_mainloop_unlock(m);
    return o;
}

// Callbacks run in the named loop thread, with every signal blocked so that signals reach the
// program's own threads; a new name reaches the running thread.
TEST(ThreadedMainloop, CallbacksRunInTheNamedLoopThreadWithSignalsBlocked) {
    loop_ptr m(tu_threaded_mainloop_new());
    ASSERT_TRUE(m);
    ASSERT_EQ(tu_threaded_mainloop_start(m.get()), 0);
    EXPECT_EQ(tu_threaded_mainloop_in_thread(m.get()), 0);

    observation o = observe(m.get());
    EXPECT_EQ(o.in_thread, 1);
    EXPECT_EQ(o.name, "threaded-ml");
    EXPECT_TRUE(o.all_signals_blocked);

    tu_threaded_mainloop_set_name(m.get(), "renamed-ml");
    EXPECT_EQ(observe(m.get()).name, "renamed-ml");

    tu_threaded_mainloop_stop(m.get());
    EXPECT_EQ(tu_threaded_mainloop_in_thread(m.get()), 0);
    EXPECT_EQ(tu_threaded_mainloop_get_retval(m.get()), 0);
}

// A quit from a callback ends the loop thread with its value; a later stop returns whether or not
// the thread has ended yet, and free joins the ended thread.
TEST(ThreadedMainloop, QuitFromACallbackEndsTheThreadWithItsValue) {
    loop_ptr m(tu_threaded_mainloop_new());
    ASSERT_TRUE(m);
    struct quitter {
        tu_threaded_mainloop *m;
        bool quit = false;
    } q{m.get()};
    ASSERT_EQ(tu_threaded_mainloop_start(m.get()), 0);
    tu_threaded_mainloop_lock(m.get());
    tu_mainloop_api_once(
        tu_threaded_mainloop_get_api(m.get()),
        [](tu_mainloop_api *api, void *userdata) {
            auto *q = static_cast<quitter *>(userdata);
            api->quit(api, 3);
            q->quit = true;
            tu_threaded_mainloop_signal(q->m, 0);
        },
        &q);
    while (!q.quit)
        tu_threaded_mainloop_wait(m.get());
    tu_threaded_mainloop_unlock(m.get());
    EXPECT_EQ(tu_threaded_mainloop_get_retval(m.get()), 3);
    // Stop may come before or after the thread has seen the quit; either way it returns.
    tu_threaded_mainloop_stop(m.get());
}

std::string regex_escaped(const std::string &s) {
    std::string r;
    for (char c : s) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            r += '\\';
        r += c;
    }
    return r;
}

// Starts a loop whose first callback makes the call, and sleeps until that ends the process.
void call_from_callback(void (*f)(tu_threaded_mainloop *m)) {
    struct call {
        tu_threaded_mainloop *m;
        void (*f)(tu_threaded_mainloop *m);
    };
    static call k;
    k = {tu_threaded_mainloop_new(), f};
    tu_mainloop_api_once(
        tu_threaded_mainloop_get_api(k.m),
        [](tu_mainloop_api *, void *userdata) {
            auto *k = static_cast<call *>(userdata);
            k->f(k->m);
        },
        &k);
    tu_threaded_mainloop_start(k.m);
    for (;;)
        pause();
}

// Calls that a callback must not make, and the assertion each ends the process with.
TEST(ThreadedMainloopDeathTest, CallsFromInsideACallbackAbortTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string in_worker = "Assertion '!in_worker(m) || !tu_thread_is_running(m->thread)' failed";
    const struct {
        const char *what;
        void (*call)(tu_threaded_mainloop *m);
        std::string message;
    } cases[] = {
        {"lock", tu_threaded_mainloop_lock, in_worker},
        {"unlock", tu_threaded_mainloop_unlock, in_worker},
        {"wait", tu_threaded_mainloop_wait, in_worker},
        {"accept", tu_threaded_mainloop_accept, in_worker},
        {"free", tu_threaded_mainloop_free, in_worker},
        {"stop", tu_threaded_mainloop_stop, "Assertion '!in_worker(m)' failed"},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(call_from_callback(c.call), regex_escaped(c.message));
    }
}

// An accept without a signal waiting for it is a programming error too.
TEST(ThreadedMainloopDeathTest, AcceptWithoutAWaitingSignalAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            tu_threaded_mainloop *m = tu_threaded_mainloop_new();
            tu_threaded_mainloop_lock(m);
            tu_threaded_mainloop_accept(m);
        },
        regex_escaped("Assertion 'm->n_waiting_for_accept > 0' failed"));
}

}  // namespace
